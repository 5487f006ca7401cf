#pragma once

#include <string>

// The service's settings. Each is read once from the environment variable of the same name
// during program initialisation, before main() runs, and stored exactly as read.
namespace config {

// Returns the environment variable `key` when it is set to a non-empty text, else `fallback`.
std::string getEnv(const char* key, const char* fallback);

extern const std::string DB_HOST;         // default "127.0.0.1"
extern const std::string DB_PORT;         // default "3366"; stays text
extern const std::string DB_USER;         // default "root"
extern const std::string DB_PASSWORD;     // default empty: no password
extern const std::string DB_NAME;         // default "quenlo_v2"
extern const std::string SESSION_SECRET;  // default empty: main() then makes a random key
// The lowest `role` of `users` that may sign in and pass the access gate; default "10". The
// relay's table holds its customers too, who must not steer channels. Must be an integer:
// start-up checks it with InitLoginMinRole() (login_role.h).
extern const std::string LOGIN_MIN_ROLE;

}  // namespace config
