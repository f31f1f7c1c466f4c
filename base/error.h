// Error values.
//
// An Error is a shared, immutable error object, or nothing (success). Fixed
// conditions are made once and compared by identity (`err == ErrTimeout`);
// other errors are formatted texts made with Errorf. An error may carry a
// typed payload (for instance a record) that callers reach with As<T>().
// Errors never cross an interface as exceptions.
//
// Thread safety: an Error is a value; copies may be used from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tovu::base {

// The object behind an error. Subclass it to carry typed content.
class ErrorObject {
 public:
  virtual ~ErrorObject() = default;
  // The error's text.
  virtual std::string Message() const = 0;
};

// A plain error object holding only its text.
class TextError final : public ErrorObject {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

class Error {
 public:
  // No error.
  Error() = default;
  Error(std::nullptr_t) {}  // NOLINT: allows `return nullptr;` for success.
  explicit Error(std::shared_ptr<const ErrorObject> obj) : obj_(std::move(obj)) {}

  // A new error value with a fixed text; every call makes a distinct value.
  static Error New(std::string text) {
    return Error(std::make_shared<TextError>(std::move(text)));
  }

  // True when this is an error.
  explicit operator bool() const { return obj_ != nullptr; }
  bool ok() const { return obj_ == nullptr; }

  // The error's text; empty for no error.
  std::string Message() const { return obj_ ? obj_->Message() : std::string(); }

  // The typed object behind the error, or nullptr when it is of another type.
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(obj_.get());
  }

  const std::shared_ptr<const ErrorObject>& object() const { return obj_; }

  // Identity: two errors are equal when they are the same value.
  friend bool operator==(const Error& a, const Error& b) { return a.obj_ == b.obj_; }

 private:
  std::shared_ptr<const ErrorObject> obj_;
};

// An error object that carries a value of type T (a record, for instance).
// Its text comes from T's ErrorText() member.
template <class T>
class ValueError final : public ErrorObject {
 public:
  explicit ValueError(T value) : value_(std::move(value)) {}
  std::string Message() const override { return value_.ErrorText(); }
  const T& value() const { return value_; }

 private:
  T value_;
};

// Makes an error that carries `value`; reach it again with
// err.As<ValueError<T>>()->value() or ErrorValue<T>(err).
template <class T>
Error MakeValueError(T value) {
  return Error(std::make_shared<ValueError<T>>(std::move(value)));
}

// The value carried by err when it is a ValueError<T>, else nullptr.
template <class T>
const T* ErrorValue(const Error& err) {
  auto* v = err.As<ValueError<T>>();
  return v ? &v->value() : nullptr;
}

}  // namespace tovu::base
