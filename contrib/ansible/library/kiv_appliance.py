#!/usr/bin/python3
# Brings a kiv appliance to a wanted state: initialised (optionally with given
# cipher settings) and connected to a Drovik server over a given transport
# with a given service account and pinned certificate fingerprint. It reads
# the current state through KIV_OUTPUT=json and runs `kiv init` or
# `kiv connect` only when something differs, so a second identical run
# changes nothing in Drovik. Secrets travel to kiv in its environment, never
# on its command line.

DOCUMENTATION = r"""
module: kiv_appliance
short_description: Initialise a kiv appliance and connect it to Drovik, idempotently
options:
  kiv:
    description: Path of the kiv executable (tests use kiv-sandbox with KIV_SANDBOX_ROOT in the task's environment).
    type: path
    default: /usr/sbin/kiv
  state:
    description: C(initialised) only initialises; C(connected) also connects.
    type: str
    choices: [initialised, connected]
    default: connected
  cipher:
    description: Wanted cipher mode; with block_size and padding, init runs when the stored settings differ.
    type: str
  block_size:
    type: str
  padding:
    type: str
  url:
    description: Drovik URL (https://...).
    type: str
  transport:
    type: str
    choices: [amqp, mqtt]
    default: amqp
  fingerprint:
    description: SHA-256 fingerprint of Drovik's certificate that is pinned (any case, colons optional).
    type: str
  admin_user:
    type: str
  admin_password:
    type: str
    no_log: true
  service_account:
    type: str
  service_password:
    type: str
    no_log: true
  amqp_user:
    type: str
  amqp_password:
    type: str
    no_log: true
  amqp_exchange:
    type: str
    default: ""
  amqp_queue:
    type: str
    default: kiv
  amqp_routingkey:
    type: str
    default: kivkey
  amqp_fingerprint:
    description: Pinned fingerprint of the broker's certificate (AMQP over TLS).
    type: str
  force:
    description: Let a service password through that breaks the password policy.
    type: bool
    default: false
"""

import json
import os

from ansible.module_utils.basic import AnsibleModule

# kiv's statuses under KIV_STRICT_EXIT=1 (man kiv, EXIT STATUS).
STATUS_MEANING = {1: "failure", 64: "usage", 65: "trust", 75: "temporary", 77: "auth"}
# Values of `show -s` that are secrets: compared, never returned.
SECRET_VALUES = ("sapass", "amqp-xpass", "mqtt.ext-token")


def normalised_fingerprint(text):
    return (text or "").replace(":", "").lower()


def run_kiv(module, args, env):
    environ = {"KIV_STRICT_EXIT": "1", "KIV_OUTPUT": "json"}
    environ.update(env)
    # Standard input holds one empty line: a question nobody answered from
    # the environment is refused, never waited on.
    return module.run_command([module.params["kiv"]] + args, environ_update=environ, data="\n",
                              binary_data=True, check_rc=False)


def fail_with_kiv(module, what, rc, err, **extra):
    lines = [line for line in (err or "").splitlines() if line.strip()]
    reasons = [line for line in lines if line.startswith(("kiv: ", "The certificate was refused:"))]
    reason = "\n".join(reasons or lines[-5:]) or "no reason given"
    module.fail_json(msg="kiv %s failed (status %d, %s): %s" % (what, rc, STATUS_MEANING.get(rc, "failure"), reason),
                     rc=rc, status=STATUS_MEANING.get(rc, "failure"), stderr=err, **extra)


# What kiv asks before any command when the system file holds no key that
# fits it: a fresh appliance, whose package left the file empty.
RECREATE_REFUSED = 'kiv: the question "Are you sure to re-create it? (yes):" was refused'


def read_state(module):
    rc, out, err = run_kiv(module, ["show", "--show-password"], {})
    if rc == 65 and RECREATE_REFUSED in err:
        return {"initialised": False}
    if rc != 0:
        fail_with_kiv(module, "show", rc, err)
    try:
        return json.loads(out)
    except ValueError as e:
        module.fail_json(msg="kiv show did not print JSON: %s" % e)


def public(state):
    shown = dict(state)
    shown["values"] = {k: v for k, v in state.get("values", {}).items() if k not in SECRET_VALUES}
    return shown


def init_differences(params, state):
    wanted = {"cipher": params["cipher"], "block_size": params["block_size"], "padding": params["padding"]}
    if not state.get("initialised"):
        return ["initialised"]
    return [key for key, value in wanted.items() if value is not None and state.get(key) != value]


def connect_differences(params, state):
    values = state.get("values", {})
    url = params["url"]
    if url.endswith("/"):
        url = url[:-1]
    checks = [
        ("connected", state.get("connected") is True),
        ("url", state.get("url") == url),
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


def main():
    module = AnsibleModule(
        argument_spec=dict(
            kiv=dict(type="path", default="/usr/sbin/kiv"),
            state=dict(type="str", choices=["initialised", "connected"], default="connected"),
            cipher=dict(type="str"),
            block_size=dict(type="str"),
            padding=dict(type="str"),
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
    params = module.params
    state = read_state(module)
    changes = []

    init_diff = init_differences(params, state)
    if init_diff:
        changes.append({"init": init_diff})
        if not module.check_mode:
            args = ["init"]
            for flag, key in (("--cipher", "cipher"), ("--block-size", "block_size"), ("--padding", "padding")):
                if params[key] is not None:
                    args += [flag, params[key]]
            # The questions "re-create?" and "reinitialise?" are the module's to
            # answer: the task asked for an initialised appliance.
            rc, _, err = run_kiv(module, args, {"KIV_ASSUME_YES": "1"})
            if rc != 0:
                fail_with_kiv(module, "init", rc, err, changes=changes)
            state = read_state(module)

    if params["state"] == "connected":
        connect_diff = connect_differences(params, state)
        if connect_diff:
            changes.append({"connect": connect_diff})
            if not module.check_mode:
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
                rc, _, err = run_kiv(module, args, env)
                if rc != 0:
                    fail_with_kiv(module, "connect", rc, err, changes=changes)
                state = read_state(module)

    module.exit_json(changed=bool(changes), changes=changes, appliance=public(state))


if __name__ == "__main__":
    main()
