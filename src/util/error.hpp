#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace kiv {

// What a script can do about a failure, decided where the failure is made and
// kept by every error that wraps it: fix the command line (Usage), look at a
// certificate or answer that was refused (Trust), fix the credentials a peer
// refused (Auth), try again later (Temporary), or look closer (Other).
enum class ErrorKind { Other, Usage, Trust, Auth, Temporary };

// An error value: a message and, when it wraps another error, that cause;
// a failed system call's error keeps its errno.
// The message already contains the cause's text (as "%w" would format it);
// the cause is kept so callers can test what went wrong underneath.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, const Error& cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(cause)) {}

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // The kind of the outermost error in the chain that has one.
  ErrorKind kind() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->kind_ != ErrorKind::Other) return e->kind_;
    }
    return ErrorKind::Other;
  }
  Error withKind(ErrorKind kind) const& {
    Error e = *this;
    e.kind_ = kind;
    return e;
  }
  Error withKind(ErrorKind kind) && {
    kind_ = kind;
    return std::move(*this);
  }

  // The system's error number behind the failure (of the outermost error in
  // the chain that has one), or 0 when no system call failed.
  int systemErrno() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->errno_ != 0) return e->errno_;
    }
    return 0;
  }
  Error withSystemErrno(int err) && {
    errno_ = err;
    return std::move(*this);
  }

  // True when this error or any error it wraps has exactly this text.
  bool is(const Error& other) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->message_ == other.message_) return true;
    }
    return false;
  }

  // An error that asks the process to end at once with the given status,
  // without any report (an operator who declined a question, for example).
  static Error exitNow(int status) {
    Error e;
    e.exitStatus_ = status;
    return e;
  }
  int exitStatus() const { return exitStatus_; }
  bool isExitRequest() const { return exitStatus_ >= 0; }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int exitStatus_ = -1;
  int errno_ = 0;
  ErrorKind kind_ = ErrorKind::Other;
};

// Wraps `cause` like Go's fmt.Errorf with "%w": `prefix` followed by the cause's text.
inline Error wrapError(const std::string& prefix, const Error& cause) {
  return Error(prefix + cause.message(), cause);
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> fail(std::string message, ErrorKind kind) {
  return std::unexpected<Error>(Error(std::move(message)).withKind(kind));
}

}  // namespace kiv
