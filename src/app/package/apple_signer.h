// Signing and notarisation of what the packaging builds for macOS, over
// Apple's command-line tools (apple_tools.h). AppleSigner gathers on the
// packaging machine: the signing material directory ("apple-bundle"), a
// provisioning profile with its entitlements and certificate names, a
// code-signing identity (from the user's keychains, or imported from a P12
// file into a temporary keychain) and the notarisation credentials.
//
//   auto signer = newAppleSigner({.profile = "auto"}, Environment::Process());
//   ... signer->SignApp("dist/Tavik.app") ...
//   signer->Close();   // on every way out: temporary keychain, entitlements
//
// Without a usable identity everything is signed ad hoc ("-"); without
// `codesign` nothing is signed and no error is raised. The passwords (P12,
// Apple, keychain) are never printed or put into an error text.
// Thread-compatible: one packaging command uses a signer on one thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/error.h"

namespace tavik::package {

class AppleSigner {
 public:
  std::string BundleDir;     // the signing material directory, or empty
  std::string ProfilePath;   // the chosen provisioning profile, or empty
  std::string Entitlements;  // temporary entitlements property list, or empty
  std::string Identity = "-";  // "-" signs ad hoc
  std::string TeamID;
  std::string AppleAccount;
  std::string ApplePassword;  // a user secret: never printed
  std::string TempKeychain;
  std::vector<std::string> OrigKeychains;  // the search list before the temporary keychain
  std::vector<std::function<void()>> Cleanups;  // run last-added first by Close

  // Copies the profile in as Contents/embedded.provisionprofile, signs every
  // entry of Contents/MacOS by name, then the app. No `codesign`: success.
  [[nodiscard]] Result<void> SignApp(const std::string& app);
  [[nodiscard]] Result<void> SignDMG(const std::string& image);
  // Submits, waits for Apple's verdict, staples the ticket and runs the
  // Gatekeeper assessment (whose failure stays silent).
  [[nodiscard]] Result<void> NotarizeDMG(const std::string& image);
  bool CanNotarize() const;
  // Runs the clean-up steps from the last to the first, once.
  void Close();
};

struct AppleSignerInputs {
  std::string bundle_dir = "";    // the directory choice
  std::string profile = "";       // "auto" when empty, "dev", "publish", "release" or a file
  std::string identity = "";
  std::string p12_password = "";
  std::string account = "";
  std::string password = "";
  std::string team_id = "";
};

// Never fails: every problem is a warning or a fall-back.
[[nodiscard]] Result<AppleSigner> newAppleSigner(const AppleSignerInputs& in, const Environment& env);

// The host the intermediate certificates come from ("http://host[:port]"
// without a trailing slash); tests point it at a loopback server.
void SetAppleCertHostForTesting(std::string host);

// --- supporting operations ---

std::string resolveAppleBundleDir(const std::string& choice, const Environment& env);
std::string resolveProfilePath(const std::string& dir, const std::string& choice);

struct ProfileInfo {
  std::string entitlements;  // a complete property list, or empty
  std::vector<std::string> cert_names;
  std::string team_id;
};
[[nodiscard]] Result<ProfileInfo> parseProfile(const std::string& path);
std::string extractEntitlementsXML(std::string_view plist);
std::vector<std::string> extractCertCommonNames(std::string_view plist);
std::string extractTeamID(std::string_view plist, std::string_view identity);
[[nodiscard]] Result<std::string> writeTempEntitlements(std::string_view text);

std::vector<std::string> getAvailableCodeSigningIdentities();
std::vector<std::string> parseIdentityNames(std::string_view listing);
std::string pickBestIdentity(const std::vector<std::string>& available, const std::vector<std::string>& profile_names,
                             const std::string& choice);
std::vector<std::string> findP12Files(const std::string& dir, const std::string& choice);

// The keychain search list as `security list-keychains` prints it, one
// quoted path per line; a path holding a space stays one entry.
std::vector<std::string> parseKeychainList(std::string_view listing);

struct TempKeychain {
  std::string path;
  std::vector<std::string> previous;
  std::function<void()> undo;
};
[[nodiscard]] Result<TempKeychain> setupTempKeychainWithP12(const std::string& dir, const std::vector<std::string>& p12s,
                                                            const std::string& p12_password);
void ensureIntermediateCerts(const std::string& keychain, const Environment& env);

struct NotaryCredentials {
  std::string account;
  std::string password;
};
NotaryCredentials resolveNotaryCredentials(const std::string& dir, const std::string& account,
                                           const std::string& password, const Environment& env);

}  // namespace tavik::package
