#pragma once

// The four kinds of error the core raises. Services throw them with fixed English messages and do
// not catch; the workers, the command-line tool and the windows catch at their boundary and turn an
// error into "<kind name>: <message>" (see error_text()).

#include <exception>
#include <stdexcept>
#include <string>

namespace quillsong {

class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
    // The kind's name as shown to users, e.g. "RuntimeError".
    virtual const char* kind_name() const noexcept = 0;
};

// Bad input and failed record validation.
class InvalidArgumentError : public Error {
  public:
    using Error::Error;
    const char* kind_name() const noexcept override { return "InvalidArgumentError"; }
};

// Failed model calls, unusable answers, a missing API key, missing files.
class RuntimeError : public Error {
  public:
    using Error::Error;
    const char* kind_name() const noexcept override { return "RuntimeError"; }
};

// Catalogue look-ups by key.
class NotFoundError : public Error {
  public:
    using Error::Error;
    const char* kind_name() const noexcept override { return "NotFoundError"; }
};

// The user asked to stop.
class CancelledError : public Error {
  public:
    using Error::Error;
    explicit CancelledError(const std::string& message = "Cancelled by user") : Error(message) {}
    const char* kind_name() const noexcept override { return "CancelledError"; }
};

// The kind name of any exception: ours by kind, anything else as "Exception".
std::string error_kind_name(const std::exception& error);

// "<kind name>: <message>", the failure text the boundaries show.
std::string error_text(const std::exception& error);

}  // namespace quillsong
