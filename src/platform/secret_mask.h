// Keeps secrets out of logged texts: the server token in each form a URL or an
// error text gives it, and the password of user information in any URL. Every
// logged text that may quote a router or server URL goes through these. Pure
// functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel {

// What stands for a secret in logged texts and option errors.
inline constexpr std::string_view kSecretMask = "******";

// `text` with the password of every "scheme://user:password@host" in it
// replaced by kSecretMask: an address typed with credentials must not show
// them in the log.
std::string MaskUserInfoPasswords(std::string_view text);

// Where those passwords are in `text`: each one's offset and length.
std::vector<std::pair<size_t, size_t>> UserInfoPasswordSpans(std::string_view text);

// A token shorter than this may occur inside ordinary words ("t" in
// "http"): it is masked only where it stands as a whole value, and it is
// weak, short enough to be guessed.
inline constexpr size_t kShortTokenLength = 8;

// `text` with every occurrence of the token's value replaced by kSecretMask,
// in each form it takes in a URL or an error text: raw, form-escaped,
// path-escaped, and backslash-escaped as a quoted URL shows it. A short token
// only where no letter or digit (nor a byte of a UTF-8 character) stands on
// either side of it. An empty token leaves the text unchanged.
std::string MaskToken(std::string_view text, std::string_view token);

// Both masks.
std::string MaskSecrets(std::string_view text, std::string_view token);

}  // namespace orvel
