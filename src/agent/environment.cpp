#include "agent/environment.h"

#include <algorithm>
#include <string_view>

#include "platform/public_key_pin.h"
#include "platform/quote.h"

namespace orvel {
namespace {

struct SecretSource {
  std::string_view option;
  const char* variable;
  const char* file_variable;
  std::string_view credential;
};
constexpr SecretSource kSecretSources[] = {
    {"orvel-pwd", "ORVEL_PWD", "ORVEL_PWD_FILE", "orvel-pwd"},
    {"token", "VANTLE_TOKEN", "VANTLE_TOKEN_FILE", "vantle-token"},
};

// Editors end a file with a line feed; the secret is what comes before it.
void DropFinalNewline(std::string* s) {
  if (s->empty() || s->back() != '\n') return;
  s->pop_back();
  if (!s->empty() && s->back() == '\r') s->pop_back();
}

bool IsSet(const char* value) { return value != nullptr && *value != '\0'; }

enum class Found { kValue, kNone, kError };

// `what` names the source in messages: the variable, or the credential.
Found ReadSecret(const FileReader& read_file, const std::string& path, std::string_view what,
                 bool missing_is_none, std::string* value, std::string* err) {
  SmallFile file = read_file(path);
  if (file.status == SmallFileStatus::kMissing && missing_is_none) return Found::kNone;
  if (file.status != SmallFileStatus::kRead) {
    *err = std::string(what) + ": cannot read " + QuoteString(path) + ": " + file.error;
    return Found::kError;
  }
  DropFinalNewline(&file.content);
  if (file.content.empty()) {
    if (missing_is_none) return Found::kNone;
    *err = std::string(what) + ": " + QuoteString(path) + " is empty";
    return Found::kError;
  }
  *value = std::move(file.content);
  return Found::kValue;
}

}  // namespace

SmallFile ReadSecretFile(const std::string& path) {
  return ReadSmallFile(path, kMaxSecretFileBytes, kSecretFileWait);
}

bool ApplySecretSources(const ParseDetails& details, OptionRegistry* registry,
                        const EnvLookup& getenv, const FileReader& read_file, std::string* err) {
  const char* credentials = getenv("CREDENTIALS_DIRECTORY");
  for (const SecretSource& source : kSecretSources) {
    if (std::find(details.given.begin(), details.given.end(), source.option) !=
        details.given.end()) {
      continue;  // the command line wins
    }
    std::string value;
    std::string reason;
    if (const char* direct = getenv(source.variable); direct != nullptr) {
      value = direct;  // set but empty still counts, as on the command line
    } else if (const char* path = getenv(source.file_variable); IsSet(path)) {
      if (ReadSecret(read_file, path, source.file_variable, false, &value, err) != Found::kValue) {
        return false;
      }
    } else if (IsSet(credentials)) {
      const std::string path = std::string(credentials) + "/" + std::string(source.credential);
      const Found found = ReadSecret(
          read_file, path, "credential " + std::string(source.credential), true, &value, err);
      if (found == Found::kError) return false;
      if (found == Found::kNone) continue;
    } else {
      continue;
    }
    registry->Set(source.option, value, &reason);
  }
  return true;
}

bool RouterPinsFromEnvironment(const EnvLookup& getenv, std::string* pins, std::string* err) {
  pins->clear();
  const char* text = getenv("ORVEL_ROUTER_PIN");
  if (!IsSet(text)) return true;
  if (ParsePublicKeyPins(text, pins, err)) return true;
  *err = "ORVEL_ROUTER_PIN: " + *err;
  return false;
}

}  // namespace orvel
