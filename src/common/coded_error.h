// Errors thrown from the exported functions' normal calls, on the
// JavaScript thread, each with the `code` of its cause.
#pragma once

#include <napi.h>

#include <string>

#include "common/error_code.h"

namespace volknob {

template <typename ErrorType>
ErrorType WithCode(ErrorType error, ErrorCause cause) {
  error.Set("code", Napi::String::New(error.Env(), ErrorCodeOf(cause)));
  return error;
}

inline Napi::TypeError CodedTypeError(Napi::Env env, const std::string& message, ErrorCause cause) {
  return WithCode(Napi::TypeError::New(env, message), cause);
}

inline Napi::Error CodedError(Napi::Env env, const std::string& message, ErrorCause cause) {
  return WithCode(Napi::Error::New(env, message), cause);
}

}  // namespace volknob
