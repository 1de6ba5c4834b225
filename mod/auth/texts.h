// The texts the access layer writes: the request log's errors of its
// refusals and its own log lines. Kept in one place so they can be checked
// against what logs show (and what a fail2ban filter matches).
#pragma once

#include <string_view>

namespace auth::text {

inline constexpr std::string_view kWrongCredentials = "auth: wrong user or password";
inline constexpr std::string_view kTooManyFailures = "auth: too many failed logins";

// "auth: failed login from ADDRESS user "NAME": REASON", NAME escaped.
inline constexpr std::string_view kFailedLogin = "auth: failed login from ";
inline constexpr std::string_view kFailedUser = " user \"";
inline constexpr std::string_view kFailedEnd = "\": ";
inline constexpr std::string_view kNotBasic = "not Basic credentials";
inline constexpr std::string_view kNoSuchUser = "no such user";
inline constexpr std::string_view kWrongPassword = "wrong password";

// "auth: ADDRESS refused for N s after N failed logins".
inline constexpr std::string_view kRefused = "auth: ";
inline constexpr std::string_view kRefusedFor = " refused for ";
inline constexpr std::string_view kRefusedAfter = " s after ";
inline constexpr std::string_view kRefusedEnd = " failed logins";

}  // namespace auth::text
