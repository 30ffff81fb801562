/*
 * Gathers what the agent takes from its environment at start: the two secrets, the router's pins
 * and a private CA. ApplyEnvironment runs these steps in that order and stops at the first that
 * fails, with the message in err. CredentialFiles tells where credential files lie, either in the
 * running service's directory or beside an instance's configuration, and the same search serves
 * both. Variables and secret files are reached through passed-in functions, but the CA file is
 * looked at directly.
 */
#include "agent/environment.h"

#include <sys/stat.h>

#include <algorithm>

#include "agent/agent_messages.h"
#include "agent/waiting_mode.h"
#include "net/tls.h"
#include "platform/public_key_pin.h"
#include "platform/quote.h"

namespace orvel {
namespace {

struct SecretSource {
  std::string_view option;
  std::string_view what;  // for messages
  const char* variable;
  const char* file_variable;
  std::string_view credential;
};
// Searched in this order, so if both secrets are missing the message names the router password.
constexpr SecretSource kSecretSources[] = {
    {"orvel-pwd", "router password", "ORVEL_PWD", "ORVEL_PWD_FILE", "orvel-pwd"},
    {"token", "server token", "VANTLE_TOKEN", "VANTLE_TOKEN_FILE", "vantle-token"},
};

// The file endings the packaged unit gives each credential's file.
struct UnitFileEnding {
  std::string_view credential;
  std::string_view ending;
};
constexpr UnitFileEnding kUnitFileEndings[] = {
    {"orvel-pwd", ".pwd"},
    {"vantle-token", ".token"},
    {"orvel-ca", ".ca"},
};

std::string_view EndingOf(std::string_view credential) {
  for (const UnitFileEnding& e : kUnitFileEndings) {
    if (e.credential == credential) return e.ending;
  }
  // An unknown credential gets the bare stem as its path.
  return "";
}

// Editors end a file with a line feed; the secret is what comes before it.
void DropFinalNewline(std::string* s) {
  // One line end only: "abc\r\n" gives "abc", but "abc\n\n" keeps a line feed, and spaces stay.
  if (s->empty() || s->back() != '\n') return;
  s->pop_back();
  if (!s->empty() && s->back() == '\r') s->pop_back();
}

// A variable set to nothing counts as unset.
bool IsSet(const char* value) { return value != nullptr && *value != '\0'; }

// Shorter than the PEM armour alone.
constexpr off_t kShortestCertificate = 16;

enum class Found { kValue, kNone, kError };

// `what` names the source in messages: the variable, or the credential.
Found ReadSecret(const FileReader& read_file, const std::string& path, std::string_view what,
                 bool missing_is_none, std::string* value, std::string* err) {
  SmallFile file = read_file(path);
  // Only a missing file may pass as none; one that is there but cannot be read is an error for a
  // credential too, or its cause would be lost.
  if (file.status == SmallFileStatus::kMissing && missing_is_none) return Found::kNone;
  if (file.status != SmallFileStatus::kRead) {
    *err = kSecretUnreadable.Format({what, QuoteString(path), file.error});
    return Found::kError;
  }
  DropFinalNewline(&file.content);
  if (file.content.empty()) {
    // The empty file of a credential is treated like a missing one, so the caller's message can
    // name the unit's file to fill.
    if (missing_is_none) return Found::kNone;
    *err = kSecretEmpty.Format({what, QuoteString(path)});
    return Found::kError;
  }
  *value = std::move(file.content);
  return Found::kValue;
}

}  // namespace

SmallFile ReadSecretFile(const std::string& path) {
  return ReadSmallFile(path, kMaxSecretFileBytes, kSecretFileWait);
}

std::string CredentialFiles::UnitFile(std::string_view credential) const {
  return unit_stem + std::string(EndingOf(credential));
}

CredentialFiles ServiceCredentials(const EnvLookup& getenv) {
  CredentialFiles files;
  const char* instance = getenv("ORVEL_INSTANCE");
  // UnitFile adds the ending; without an instance a message shows NAME.pwd in the configuration
  // directory.
  files.unit_stem = std::string(kConfigDir) + "/" + (IsSet(instance) ? instance : "NAME");
  files.no_default = KeepRunning(getenv);
  if (const char* dir = getenv("CREDENTIALS_DIRECTORY"); IsSet(dir)) {
    // The lambda keeps its own copy of the directory, since it is called after this function has
    // returned.
    files.path = [dir = std::string(dir)](std::string_view credential) {
      return dir + "/" + std::string(credential);
    };
  }
  return files;
}

CredentialFiles InstanceCredentials(const std::string& config_dir, const std::string& instance) {
  CredentialFiles files;
  files.unit_stem = config_dir + "/" + instance;
  // The stem is copied in, so the lambda does not refer to the local files object.
  files.path = [stem = files.unit_stem](std::string_view credential) {
    return stem + std::string(EndingOf(credential));
  };
  return files;
}

bool ApplySecretSources(const ParseDetails& details, OptionRegistry* registry,
                        const EnvLookup& getenv, const FileReader& read_file, std::string* err) {
  return ApplySecretSources(details, registry, getenv, read_file, ServiceCredentials(getenv), err);
}

bool ApplySecretSources(const ParseDetails& details, OptionRegistry* registry,
                        const EnvLookup& getenv, const FileReader& read_file,
                        const CredentialFiles& credentials, std::string* err,
                        SecretOrigins* origins) {
  SecretOrigins ignored;
  // Lets the loop write origins without asking whether the caller wants them.
  if (origins == nullptr) origins = &ignored;
  for (const SecretSource& source : kSecretSources) {
    std::string& origin = source.option == "token" ? origins->token : origins->password;
    origin = "the built-in default";
    // Neither variables nor files are looked at then, so an unreadable secret file does not stop a
    // run that gives the option.
    if (std::find(details.given.begin(), details.given.end(), source.option) !=
        details.given.end()) {
      origin = "the option -" + std::string(source.option);
      continue;  // the command line wins
    }
    std::string value;
    std::string reason;
    // The first source present decides: variable, named file, credential. ORVEL_PWD set to nothing
    // gives an empty password and hides ORVEL_PWD_FILE, whereas an empty ORVEL_PWD_FILE is passed
    // over.
    if (const char* direct = getenv(source.variable); direct != nullptr) {
      value = direct;  // set but empty still counts, as on the command line
      origin = "the variable " + std::string(source.variable);
    } else if (const char* path = getenv(source.file_variable); IsSet(path)) {
      if (ReadSecret(read_file, path, source.file_variable, false, &value, err) != Found::kValue) {
        return false;
      }
      origin = path;
    } else if (credentials.active()) {
      // Set before the read, so a failed search still reports the file it tried.
      origin = credentials.path(source.credential);
      const Found found = ReadSecret(
          read_file, origin, "credential " + std::string(source.credential), true, &value, err);
      if (found == Found::kError) return false;
      if (found == Found::kNone) {
        // A service never runs on the built-in default: it would only be
        // refused, and say nothing of the file that is missing.
        *err =
            kMissingSecret.Format({source.what, source.credential, source.variable,
                                   source.file_variable, credentials.UnitFile(source.credential)});
        return false;
      }
    } else if (credentials.no_default) {
      *err = kMissingSecretNoDefault.Format({source.what, source.variable, source.file_variable});
      return false;
    } else {
      // Outside a service and waiting mode the option keeps its default.
      continue;
    }
    // The secret options take any text: only a name that the registry lacks
    // fails, as on the command line.
    if (!registry->Set(source.option, value, &reason)) {
      *err = "flag provided but not defined: -" + std::string(source.option);
      return false;
    }
  }
  return true;
}

bool ApplyEnvironment(const ParseDetails& details, OptionRegistry* registry,
                      const EnvLookup& getenv, const FileReader& read_file,
                      const CredentialFiles& credentials, AgentTrust* trust, std::string* err,
                      SecretOrigins* origins) {
  // The chain stops at the first failure, so err holds that step's message and the later steps
  // leave trust as it was.
  return ApplySecretSources(details, registry, getenv, read_file, credentials, err, origins) &&
         RouterPinsFromEnvironment(getenv, &trust->router_pins, err) &&
         TrustedCaFromEnvironment(getenv, credentials, &trust->ca_file, err);
}

bool RouterPinsFromEnvironment(const EnvLookup& getenv, std::string* pins, std::string* err) {
  // Cleared first, so that no pins of an earlier call stay when the variable is unset.
  pins->clear();
  const char* text = getenv("ORVEL_ROUTER_PIN");
  if (!IsSet(text)) return true;
  std::string reason;
  if (ParsePublicKeyPins(text, pins, &reason)) return true;
  *err = kRouterPinMalformed.Format({reason});
  return false;
}

bool TrustedCaFromEnvironment(const EnvLookup& getenv, const CredentialFiles& credentials,
                              std::string* ca_file, std::string* err) {
  ca_file->clear();
  // Wins over the credential and does not fall back to it: a set name that does not load ends in
  // an error.
  if (const char* file = getenv("ORVEL_CA_FILE"); IsSet(file)) {
    std::string reason;
    if (!LoadableCertificates(file, &reason)) {
      *err = kCaFileUnusable.Format({QuoteString(file), reason});
      return false;
    }
    *ca_file = file;
    return true;
  }
  if (!credentials.active()) return true;
  const std::string path = credentials.path("orvel-ca");
  struct stat st {};
  // Missing, or the unit's default of a line end alone (far shorter than any
  // certificate): no CA of the instance's own.
  if (::stat(path.c_str(), &st) != 0 || st.st_size < kShortestCertificate) return true;
  // From 16 bytes on the file is taken as meant, and failing to load is an error rather than a
  // silent run without the CA.
  std::string reason;
  if (!LoadableCertificates(path, &reason)) {
    *err = kCaUnusable.Format({QuoteString(path), reason});
    return false;
  }
  *ca_file = path;
  return true;
}

}  // namespace orvel
