#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: (c) 2024-2026 Tarsel. All rights reserved; see the collection's LICENSE.

# Brings a kiv appliance to a wanted state: initialised (optionally with given
# cipher settings) and connected to a Drovik server over a given transport
# with a given service account and pinned certificate fingerprint. It reads
# the current state through KIV_OUTPUT=json and runs `kiv init` or
# `kiv connect` only when something differs, so a second identical run
# changes nothing in Drovik. Secrets travel to kiv in its environment, never
# on its command line.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: kiv_appliance
short_description: Initialise a kiv appliance and connect it to Drovik, idempotently
version_added: 1.0.0
description:
  - Brings a Lumtra appliance to a wanted state with its configuration tool C(kiv)
    - initialised, and with I(state=connected) connected to a Drovik server over
    AMQP or MQTT with a service account, trusting only a pinned certificate.
  - Reads the appliance's state with C(kiv show) under C(KIV_OUTPUT=json) and runs
    C(kiv init) or C(kiv connect) only when something differs, so a second identical
    run reports no change and sends no request to Drovik.
  - Every secret reaches C(kiv) through its environment, never its command line;
    certificate questions are answered by the pinned fingerprints only.
author:
  - Tarsel
options:
  kiv:
    description:
      - Path of the C(kiv) executable.
      - Tests use C(kiv-sandbox) with C(KIV_SANDBOX_ROOT) in the task's environment.
    type: path
    default: /usr/sbin/kiv
  state:
    description:
      - C(initialised) only initialises the appliance; C(connected) also connects it to Drovik.
    type: str
    choices: [initialised, connected]
    default: connected
  cipher:
    description:
      - Wanted AES mode of the configuration's cipher.
      - With I(block_size) and I(padding), C(kiv init) runs when the stored settings differ,
        which replaces the master key.
      - C(AES_CBC) needs a padding other than C(NoPadding).
    type: str
    choices: [AES_CFB, AES_CBC]
  block_size:
    description:
      - Wanted AES block size, in bits.
    type: str
    choices: ['128', '256']
  padding:
    description:
      - Wanted padding of the AES blocks.
    type: str
    choices: [NoPadding, PKCS5Padding, ISO10126Padding]
  url:
    description:
      - URL of the Drovik server (C(https://...)). A trailing C(/) is ignored.
      - Required with I(state=connected).
    type: str
  transport:
    description:
      - Message transport between Drovik and the appliance.
    type: str
    choices: [amqp, mqtt]
    default: amqp
  fingerprint:
    description:
      - SHA-256 fingerprint of the Drovik server's certificate, the only certificate trusted.
      - Any letter case, colons optional. Required with I(state=connected).
    type: str
  admin_user:
    description:
      - Drovik system administrator that registers the extension and the service account.
      - Required with I(state=connected).
    type: str
  admin_password:
    description:
      - Password of I(admin_user). Given to C(kiv) as C(KIV_ADMIN_PASS).
      - Required with I(state=connected).
    type: str
  service_account:
    description:
      - Drovik account (lower-case letters) that the appliance's service uses.
      - Required with I(state=connected).
    type: str
  service_password:
    description:
      - Password of I(service_account). Given to C(kiv) as C(KIV_SA_PASS).
      - A new password is a difference, so C(kiv connect) runs again, see the collection's README.
      - Required with I(state=connected).
    type: str
  amqp_user:
    description:
      - User of Drovik's AMQP broker (I(transport=amqp)).
    type: str
  amqp_password:
    description:
      - Password of I(amqp_user). Given to C(kiv) as C(KIV_AMQP_PASS).
    type: str
  amqp_exchange:
    description:
      - Exchange on the broker (I(transport=amqp)).
    type: str
    default: ""
  amqp_queue:
    description:
      - Durable queue bound on the broker (I(transport=amqp)).
    type: str
    default: kiv
  amqp_routingkey:
    description:
      - Routing key of the queue's binding (I(transport=amqp)).
    type: str
    default: kivkey
  amqp_fingerprint:
    description:
      - Pinned SHA-256 fingerprint of the broker's certificate (AMQP over TLS).
    type: str
  force:
    description:
      - Let a service password through that breaks the appliance's password policy.
    type: bool
    default: false
notes:
  - Check mode reads the state only; C(kiv) then creates, rewrites and locks nothing.
  - With C(--diff) the result holds the URL, transport, service account and
    fingerprints before and after; never a secret.
  - C(kiv) runs with C(KIV_STRICT_EXIT=1), whose exit statuses class every failure (see the returned C(status));
    C(man kiv), EXIT STATUS, lists them.
"""

EXAMPLES = r"""
- name: Appliance connected to Drovik over AMQP
  tarsel.kiv.kiv_appliance:
    url: https://drovik.example.com
    transport: amqp
    fingerprint: "9f:86:d0:81:88:4c:7d:65:9a:2f:ea:a0:c5:5a:d0:15:a3:bf:4f:1b:2b:0b:82:2c:d1:5d:6c:15:b0:f0:0a:08"
    admin_user: administrator@system
    admin_password: "{{ vault_drovik_admin_password }}"
    service_account: kiv-service
    service_password: "{{ vault_kiv_service_password }}"
    amqp_user: kiv
    amqp_password: "{{ vault_kiv_amqp_password }}"
    amqp_exchange: systemExchange
  register: kiv
  retries: 5
  delay: 60
  until: kiv is succeeded or kiv.status != 'temporary'

- name: Appliance initialised with CBC, nothing more
  tarsel.kiv.kiv_appliance:
    state: initialised
    cipher: AES_CBC
    block_size: '256'
    padding: PKCS5Padding

- name: Fail only on refused credentials, report the rest
  tarsel.kiv.kiv_appliance:
    url: https://drovik.example.com
    transport: mqtt
    fingerprint: "{{ drovik_fingerprint }}"
    admin_user: administrator@system
    admin_password: "{{ vault_drovik_admin_password }}"
    service_account: kiv-service
    service_password: "{{ vault_kiv_service_password }}"
  register: kiv
  failed_when: kiv.status == 'auth'
"""

RETURN = r"""
rc:
  description: Exit status of the last C(kiv) run, 0 on success.
  returned: always
  type: int
  sample: 0
status:
  description:
    - The class of the last C(kiv) run's status.
    - C(ok) (0), C(failure) (1), C(usage) (64, fix the task's values), C(trust) (65, a certificate or pin
      was refused), C(temporary) (75, try again later), C(auth) (77, Drovik or the broker refused the credentials).
  returned: always
  type: str
  choices: [ok, failure, usage, trust, temporary, auth]
  sample: ok
msg:
  description: One sentence; on failure kiv's own reason.
  returned: always
  type: str
  sample: "The certificate was refused: KIV_DROVIK_FINGERPRINT pins the fingerprint 00:..., the server offered 9f:..."
changed:
  description:
    - Whether C(init) or C(connect) changed the appliance (or would, in check mode), also when a later step failed.
    - False when the step that failed changed nothing, as when another run held the configuration lock.
  returned: always
  type: bool
changes:
  description: What differed, per command that ran for it.
  returned: always
  type: list
  elements: dict
  sample: [{"connect": ["connected", "url"]}]
restart_needed:
  description:
    - Whether C(kiv.service) must be restarted to take the new configuration (C(init) or C(connect) changed it).
    - The collection's role restarts it in a handler.
  returned: always
  type: bool
  sample: true
appliance:
  description: The appliance's state as C(kiv show) reports it after the run, secrets left out.
  returned: always
  type: dict
  contains:
    initialised:
      description: Whether the appliance has a master key that fits its system file.
      type: bool
    connected:
      description: Whether the appliance is registered with a Drovik server.
      type: bool
    url:
      description: URL of the Drovik server.
      type: str
    transport:
      description: C(amqp), C(mqtt) or empty.
      type: str
    service_account:
      description: The service account.
      type: str
    drovik_fingerprint:
      description: Fingerprint of the trusted Drovik certificate.
      type: str
    amqp_fingerprint:
      description: Fingerprint of the trusted broker certificate.
      type: str
    values:
      description: The rows of C(kiv show), secrets left out.
      type: dict
stderr:
  description: Standard error of the C(kiv) run that failed.
  returned: failure
  type: str
"""

import json

from ansible.module_utils.basic import AnsibleModule

# kiv's statuses under KIV_STRICT_EXIT=1 (man kiv, EXIT STATUS).
STATUS_MEANING = {0: "ok", 1: "failure", 64: "usage", 65: "trust", 75: "temporary", 77: "auth"}
# Values of `show -s` that are secrets: compared, never returned.
SECRET_VALUES = ("sapass", "amqp-xpass", "mqtt.ext-token")
# What a diff shows: never a secret.
DIFF_KEYS = ("initialised", "url", "transport", "service_account", "drovik_fingerprint", "amqp_fingerprint")


def status_of(rc):
    return STATUS_MEANING.get(rc, "failure")


def normalised_fingerprint(text):
    return (text or "").replace(":", "").lower()


def run_kiv(module, args, env):
    environ = {"KIV_STRICT_EXIT": "1", "KIV_OUTPUT": "json"}
    environ.update(env)
    # Standard input holds one empty line: a question nobody answered from
    # the environment is refused, never waited on.
    return module.run_command([module.params["kiv"]] + args, environ_update=environ, data="\n",
                              binary_data=True, check_rc=False)


def reason_of(err):
    """kiv's own reason for a failure: the line naming a refused pin, the
    line kiv marks as its reason in scripted mode, or the report of a run
    that could not start its command (a busy lock, a bad flag). A failed
    action's reason line ends standard error, after any warning kiv gave
    first and after the failure's own text, so the last one is taken."""
    lines = [line.strip() for line in (err or "").splitlines() if line.strip()]
    for prefix, keep in (("The certificate was refused:", True), ("kiv: ", False), ("Error: ", False)):
        for line in reversed(lines) if prefix == "kiv: " else lines:
            if line.startswith(prefix):
                return line if keep else line[len(prefix):]
    return None


class KivFailed(Exception):
    def __init__(self, what, rc, err):
        super(KivFailed, self).__init__(what)
        self.what, self.rc, self.err = what, rc, err

    def message(self):
        reason = reason_of(self.err)
        if reason is None:
            return "kiv %s failed with status %d (%s)." % (self.what, self.rc, status_of(self.rc))
        return reason


def read_state(module):
    # Under KIV_OUTPUT=json, show only reads: it creates, rewrites and locks
    # nothing, and a fresh appliance shows as not initialised.
    rc, out, err = run_kiv(module, ["show", "--show-password"], {})
    if rc != 0:
        raise KivFailed("show", rc, err)
    try:
        return json.loads(out)
    except ValueError as e:
        module.fail_json(msg="kiv show did not print one JSON document: %s." % e, rc=rc, status=status_of(rc),
                         changed=False, changes=[], restart_needed=False, appliance={})


def public(state):
    shown = dict(state)
    shown["values"] = dict((k, v) for k, v in state.get("values", {}).items() if k not in SECRET_VALUES)
    return shown


def diff_view(state):
    return dict((key, state.get(key)) for key in DIFF_KEYS)


def wanted_view(params, state):
    """The state as it will be after a run that changes what differs."""
    after = diff_view(state)
    after["initialised"] = True
    if params["state"] == "connected":
        after.update(url=params["url"].rstrip("/"), transport=params["transport"],
                     service_account=params["service_account"], drovik_fingerprint=params["fingerprint"])
        if params["transport"] == "amqp" and params["amqp_fingerprint"]:
            after["amqp_fingerprint"] = params["amqp_fingerprint"]
    return after


def init_differences(params, state):
    wanted = {"cipher": params["cipher"], "block_size": params["block_size"], "padding": params["padding"]}
    if not state.get("initialised"):
        return ["initialised"]
    return [key for key, value in wanted.items() if value is not None and state.get(key) != value]


def connect_differences(params, state):
    values = state.get("values", {})
    checks = [
        ("connected", state.get("connected") is True),
        ("url", state.get("url") == params["url"].rstrip("/")),
        ("transport", state.get("transport") == params["transport"]),
        ("service_account", state.get("service_account") == params["service_account"]),
        ("service_password", values.get("sapass") == params["service_password"]),
        ("fingerprint", normalised_fingerprint(state.get("drovik_fingerprint")) ==
         normalised_fingerprint(params["fingerprint"])),
    ]
    if params["transport"] == "amqp":
        checks += [
            ("amqp_user", values.get("amqp-xuser") == (params["amqp_user"] or "")),
            ("amqp_password", values.get("amqp-xpass") == (params["amqp_password"] or "")),
            ("amqp_exchange", values.get("amqp-exchange") == params["amqp_exchange"]),
            ("amqp_queue", values.get("amqp-queue") == params["amqp_queue"]),
            ("amqp_routingkey", values.get("amqp-routingkey") == params["amqp_routingkey"]),
        ]
        if params["amqp_fingerprint"]:
            checks.append(("amqp_fingerprint", normalised_fingerprint(state.get("amqp_fingerprint")) ==
                           normalised_fingerprint(params["amqp_fingerprint"])))
    return [name for name, same in checks if not same]


def init_command(params):
    args = ["init"]
    for flag, key in (("--cipher", "cipher"), ("--block-size", "block_size"), ("--padding", "padding")):
        if params[key] is not None:
            args += [flag, params[key]]
    # The questions "re-create?" and "reinitialise?" are the module's to
    # answer: the task asked for an initialised appliance.
    return args, {"KIV_ASSUME_YES": "1"}


def connect_command(params):
    args = ["connect", "--url", params["url"], "--admin-user", params["admin_user"],
            "--sa-user", params["service_account"]]
    env = {"KIV_ADMIN_PASS": params["admin_password"], "KIV_SA_PASS": params["service_password"],
           "KIV_DROVIK_FINGERPRINT": params["fingerprint"]}
    if params["transport"] == "mqtt":
        args.append("--mqtt")
    else:
        args += ["--amqp-exchange", params["amqp_exchange"], "--amqp-queue", params["amqp_queue"],
                 "--amqp-routingkey", params["amqp_routingkey"]]
        if params["amqp_user"]:
            args += ["--amqp-user", params["amqp_user"]]
        if params["amqp_password"]:
            env["KIV_AMQP_PASS"] = params["amqp_password"]
        if params["amqp_fingerprint"]:
            env["KIV_AMQP_FINGERPRINT"] = params["amqp_fingerprint"]
    if params["force"]:
        args.append("--force")
    return args, env


def converge(module, outcome):
    """Runs what differs; `outcome` collects what changed as it goes, so that
    a failure after a change still reports it."""
    params = module.params
    state = read_state(module)
    outcome["before"] = outcome["after"] = diff_view(state)
    outcome["appliance"] = public(state)
    steps = [("init", init_differences, init_command)]
    if params["state"] == "connected":
        steps.append(("connect", connect_differences, connect_command))
    for name, differences, command in steps:
        differing = differences(params, state)
        if not differing:
            continue
        outcome["changes"].append({name: differing})
        if module.check_mode:
            outcome["changed"] = True
            continue
        args, env = command(params)
        rc, _, err = run_kiv(module, args, env)
        if rc != 0:
            # A step that failed may have changed the appliance before it
            # stopped, or nothing at all (another run held the lock).
            after = read_state(module)
            if diff_view(after) != diff_view(state):
                outcome["changed"] = True
                outcome["appliance"] = public(after)
                outcome["after"] = diff_view(after)
            raise KivFailed(name, rc, err)
        outcome["changed"] = True
        state = read_state(module)
        outcome["appliance"] = public(state)
        outcome["after"] = diff_view(state)
    if module.check_mode:
        outcome["after"] = wanted_view(params, state) if outcome["changed"] else outcome["before"]


def main():
    module = AnsibleModule(
        argument_spec=dict(
            kiv=dict(type="path", default="/usr/sbin/kiv"),
            state=dict(type="str", choices=["initialised", "connected"], default="connected"),
            cipher=dict(type="str", choices=["AES_CFB", "AES_CBC"]),
            block_size=dict(type="str", choices=["128", "256"]),
            padding=dict(type="str", choices=["NoPadding", "PKCS5Padding", "ISO10126Padding"]),
            url=dict(type="str"),
            transport=dict(type="str", choices=["amqp", "mqtt"], default="amqp"),
            fingerprint=dict(type="str"),
            admin_user=dict(type="str"),
            admin_password=dict(type="str", no_log=True),
            service_account=dict(type="str"),
            service_password=dict(type="str", no_log=True),
            amqp_user=dict(type="str"),
            amqp_password=dict(type="str", no_log=True),
            amqp_exchange=dict(type="str", default=""),
            amqp_queue=dict(type="str", default="kiv"),
            amqp_routingkey=dict(type="str", default="kivkey"),
            amqp_fingerprint=dict(type="str"),
            force=dict(type="bool", default=False),
        ),
        required_if=[("state", "connected",
                      ("url", "fingerprint", "admin_user", "admin_password", "service_account", "service_password"))],
        supports_check_mode=True,
    )
    outcome = {"changed": False, "changes": [], "appliance": {}, "before": {}, "after": {}}
    try:
        converge(module, outcome)
    except KivFailed as failed:
        result = dict(rc=failed.rc, status=status_of(failed.rc), stderr=failed.err, changed=outcome["changed"],
                      changes=outcome["changes"], restart_needed=outcome["changed"], appliance=outcome["appliance"])
        if module._diff and outcome["before"]:
            result["diff"] = dict(before=outcome["before"], after=outcome["after"])
        module.fail_json(msg=failed.message(), **result)
    result = dict(rc=0, status="ok", changed=outcome["changed"], changes=outcome["changes"],
                  restart_needed=outcome["changed"], appliance=outcome["appliance"])
    result["msg"] = ("The appliance was brought to the wanted state." if outcome["changed"]
                     else "The appliance was in the wanted state.")
    if module._diff:
        result["diff"] = dict(before=outcome["before"], after=outcome["after"])
    module.exit_json(**result)


if __name__ == "__main__":
    main()
