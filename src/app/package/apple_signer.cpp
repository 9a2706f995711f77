/*
 * Signs and notarizes macOS bundles and disk images by driving Apple's command line tools.
 * newAppleSigner gathers everything first: bundle folder, profile, entitlements, identity, notary
 * credentials and team id, each from an ordered list of sources in which the first usable one
 * wins. If no identity turns up, signing falls back to ad hoc. Set-up may leave a temporary
 * keychain and an entitlements file behind, whose removal is queued in Cleanups and run by Close,
 * so Close has to come after the last signing call.
 */
#include "app/package/apple_signer.h"

#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include "app/package/apple_tools.h"
#include "app/package/scratch.h"
#include "app/package/step_helpers.h"
#include "base/file.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/temp_dir.h"
#include "platform/http/client.h"

namespace tavik::package {
namespace {

// Fixed file names looked up inside the bundle folder; a file under another name there is not
// found by keyword.
constexpr std::string_view kPublishProfile = "tavikapppublish.provisionprofile";
constexpr std::string_view kDevelopmentProfile = "tavikappdevelopment.provisionprofile";
constexpr std::string_view kDeveloperIDP12 = "developer_id_application.p12";
constexpr std::string_view kDevelopmentP12 = "apple_development.p12";

// Guards `cert_host`, which tests replace through SetAppleCertHostForTesting.
std::mutex cert_host_mu;
// Apple's certificate download host, which serves the intermediates over
// plain HTTP.
std::string cert_host = "http://certs.apple.com";

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string NonEmpty(std::string_view env_value) { return std::string(env_value); }

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void SetAppleCertHostForTesting(std::string host) {
  std::lock_guard lock(cert_host_mu);
  cert_host = std::move(host);
}

// Tries the explicit choice, the environment variable, three folders relative to the working
// directory and last the Git repository, which costs a process start. A candidate that isn't a
// directory is passed over silently, and an empty string means that there is no bundle.
std::string resolveAppleBundleDir(const std::string& choice, const Environment& env) {
  if (IsDirectory(choice)) return choice;
  if (std::string v(env.Get("TAVIK_APPLE_BUNDLE_DIR")); IsDirectory(v)) return v;
  for (const char* rel : {"apple-bundle", "../apple-bundle", "../../apple-bundle"}) {
    if (auto abs = path::Abs(rel); abs && IsDirectory(*abs)) return *abs;
  }
  apple::ToolRun git = apple::GitCommonDir();
  if (git.ok()) {
    // The output ends in a newline, which would otherwise become part of the path. For
    // "/src/repo/.git" the folder tried is "/src/repo/apple-bundle".
    std::string_view common = strings::TrimSpace(git.output);
    if (!common.empty()) {
      // Beside the repository's common Git directory: the top of the main
      // worktree, also when we run inside a linked one.
      std::string dir = path::Join(path::Dir(path::Clean(common)), "apple-bundle");
      if (IsDirectory(dir)) return dir;
    }
  }
  return "";
}

// `choice` is either a path or a keyword in any letter case, and an existing file wins over the
// keyword reading. Only "auto" falls back from the publishing to the development profile; an
// explicit keyword whose file is missing gives an empty string, so the wrong kind is not picked
// unnoticed.
std::string resolveProfilePath(const std::string& dir, const std::string& choice) {
  if (ExistsNotDir(choice)) return choice;
  if (dir.empty()) return "";
  const std::string publish = path::Join(dir, kPublishProfile);
  const std::string development = path::Join(dir, kDevelopmentProfile);
  const std::string c = Lower(choice);
  if (c == "dev" || c == "development") return ExistsNotDir(development) ? development : "";
  if (c == "auto") {
    if (ExistsNotDir(publish)) return publish;
    return ExistsNotDir(development) ? development : "";
  }
  if (c == "publish" || c == "release") return ExistsNotDir(publish) ? publish : "";
  return "";
}

std::vector<std::string> getAvailableCodeSigningIdentities() {
  apple::ToolRun r = apple::FindCodeSigningIdentities();
  // A failed query counts as having no identities, which lets newAppleSigner go on to the p12
  // files.
  if (!r.ok()) return {};
  return parseIdentityNames(r.output);
}

// Takes the quoted name from lines such as `1) 0A1B2C "Apple Development: Example"`. Lines without
// the number, hash and quotes, such as a closing count, don't match and are ignored.
std::vector<std::string> parseIdentityNames(std::string_view listing) {
  static const RE2 re(R"re(\d+\)\s+[0-9A-Fa-f]+\s+"([^"]+)")re");
  re2::StringPiece in(listing.data(), listing.size());
  std::vector<std::string> names;
  std::string name;
  while (RE2::FindAndConsume(&in, re, &name)) names.push_back(name);
  return names;
}

// An exact match with a certificate named in the profile comes first, in the profile's order.
// After that `choice` decides: with one Apple Development and one Developer ID identity available,
// "auto" takes the Developer ID and "dev" the development one. A `choice` that is a file path
// matches no keyword and so behaves like "dev".
std::string pickBestIdentity(const std::vector<std::string>& available, const std::vector<std::string>& profile_names,
                             const std::string& choice) {
  if (available.empty()) return "";
  for (const std::string& want : profile_names) {
    for (const std::string& a : available) {
      if (a == want) return a;
    }
  }
  const std::string c = Lower(choice);
  if (c == "publish" || c == "release" || c == "auto") {
    for (const std::string& a : available) {
      if (a.starts_with("Developer ID Application:")) return a;
    }
  }
  for (const std::string& a : available) {
    if (a.starts_with("Apple Development:")) return a;
  }
  // Last resort: the kind may stand anywhere in the name, not just at the start.
  for (const std::string& a : available) {
    if (a.find("Developer ID Application") != std::string::npos || a.find("Apple Development") != std::string::npos)
      return a;
  }
  return "";
}

// Returns the existing p12 files with the preferred kind first. Both are returned when present,
// and setupTempKeychainWithP12 tries to import each, so the order doesn't exclude one.
std::vector<std::string> findP12Files(const std::string& dir, const std::string& choice) {
  const std::string c = Lower(choice);
  std::vector<std::string_view> order = {kDevelopmentP12, kDeveloperIDP12};
  if (c == "publish" || c == "release") order = {kDeveloperIDP12, kDevelopmentP12};
  std::vector<std::string> found;
  for (std::string_view name : order) {
    if (std::string p = path::Join(dir, name); ExistsNotDir(p)) found.push_back(p);
  }
  return found;
}

std::vector<std::string> parseKeychainList(std::string_view listing) {
  std::vector<std::string> out;
  for (const std::string& raw : strings::Split(listing, "\n")) {
    std::string_view line = strings::TrimSpace(raw);
    // Paths are listed indented and in quotes, and both are stripped. The length check keeps a
    // lone quote, which is front and back at once, from being cut as a pair.
    if (line.size() >= 2 && line.front() == '"' && line.back() == '"') line = line.substr(1, line.size() - 2);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

// Best effort: a download or import that fails is skipped and nothing is reported. The
// intermediates let the chain from a signing certificate up to Apple's root be built on machines
// that lack them.
void ensureIntermediateCerts(const std::string& keychain, const Environment& env) {
  std::string host;
  {
    // The host is copied under the lock, so that the mutex isn't held during the downloads.
    std::lock_guard lock(cert_host_mu);
    host = cert_host;
  }
  // The short timeout keeps a build without network access from hanging here.
  http::Client client({.timeout = std::chrono::seconds(3)});
  const std::string tmp = SystemTempDir(env);
  for (const char* file : {"/wwdrg3.der", "/devidg2.der"}) {
    auto r = client.Do({.url = host + file});
    if (!r || r->status != 200 || r->body.empty()) continue;
    // The import works on a file, so the body is stored briefly. The clock value keeps the names
    // of the two rounds apart.
    std::string der = path::Join(tmp, Sprintf("apple-ca-%d.der", UnixNanos()));
    if (WriteFile(der, r->body, 0644)) (void)apple::ImportCertificate(der, keychain);
    std::error_code ec;
    // Runs whether or not the import worked; the error code overload keeps a failed removal from
    // throwing.
    std::filesystem::remove(der, ec);
  }
}

// Creates a keychain in a private folder, imports the p12 files and puts it on the search list.
// Each failure after `undo` exists calls it before returning, so the caller has to undo only a
// successful result.
Result<TempKeychain> setupTempKeychainWithP12(const std::string& dir, const std::vector<std::string>& p12s,
                                              const std::string& p12_password) {
  (void)dir;
  // Read before anything changes, because `undo` needs the original list to restore it.
  apple::ToolRun listed = apple::ListKeychains();
  if (!listed.ok()) return Fail(*listed.error);
  std::vector<std::string> previous = parseKeychainList(listed.output);

  // `undo` removes it; so does a signal that stops the build, as the
  // keychain in it holds an imported private key.
  Result<ScratchPath> made = makeScratchDir(SystemTempDir(), "tavik-kc-");
  if (!made) return Fail(made.error());
  // Shared because `undo` is stored as a std::function, which needs a copyable callable; all its
  // copies then refer to the same folder.
  auto folder = std::make_shared<ScratchPath>(std::move(*made));
  const std::string keychain = path::Join(folder->path(), "tavik-build.keychain-db");
  // Random, for this run only: the keychain holds an imported private key,
  // and a password built from the clock could be guessed.
  const std::string password = RandomHex(16);

  // Holds its own copies of the list and the path, so it still works after the locals are moved or
  // gone. The search list is restored first, so that it no longer names the keychain when that is
  // deleted, and the folder goes last.
  auto undo = [previous, keychain, folder] {
    if (!previous.empty()) (void)apple::SetKeychains(previous);
    (void)apple::DeleteKeychain(keychain);
    *folder = ScratchPath();
  };

  if (apple::ToolRun r = apple::CreateKeychain(password, keychain); !r.ok()) {
    undo();
    return Fail(ToolFailure("create-keychain", *r.error, r.output));
  }
  (void)apple::SetKeychainSettings(keychain);
  (void)apple::UnlockKeychain(password, keychain);
  ensureIntermediateCerts(keychain, Environment::Process());
  // One successful import is enough. The password may fit only one of the files, so single
  // failures are tolerated.
  int imported = 0;
  for (const std::string& p12 : p12s) {
    if (apple::ImportP12(p12, keychain, p12_password).ok()) ++imported;
  }
  if (imported == 0) {
    undo();
    return Fail("无法导入任何 p12 证书");
  }
  (void)apple::AllowCodesignAccess(password, keychain);
  // Setting the list replaces it entirely, so the previous keychains are appended to stay
  // reachable. The new one goes first.
  std::vector<std::string> list = {keychain};
  list.insert(list.end(), previous.begin(), previous.end());
  if (apple::ToolRun r = apple::SetKeychains(list); !r.ok()) {
    undo();
    return Fail(ToolFailure("set list-keychains", *r.error, r.output));
  }
  return TempKeychain{.path = keychain, .previous = std::move(previous), .undo = std::move(undo)};
}

// Fills account and password separately, each from the argument, then the environment, then files
// in the bundle folder. The two may therefore come from different sources, for instance an account
// from the command line and a password from "passwd".
NotaryCredentials resolveNotaryCredentials(const std::string& dir, const std::string& account,
                                           const std::string& password, const Environment& env) {
  NotaryCredentials c{.account = account, .password = password};
  if (c.account.empty()) c.account = NonEmpty(env.Get("TAVIK_APPLE_ID"));
  if (c.account.empty()) c.account = NonEmpty(env.Get("TAVIK_APPLE_ACCOUNT"));
  if (c.account.empty() && !dir.empty()) {
    for (const char* name : {"apple-id", "account"}) {
      std::string p = path::Join(dir, name);
      if (!ExistsNotDir(p)) continue;
      auto text = ReadFile(p);
      if (!text) continue;
      if (std::string_view v = strings::TrimSpace(*text); !v.empty()) {
        c.account = std::string(v);
        break;
      }
    }
  }
  if (c.password.empty()) c.password = NonEmpty(env.Get("TAVIK_APPLE_PASSWORD"));
  if (c.password.empty()) c.password = NonEmpty(env.Get("TAVIK_APPLE_PASSWD"));
  // Three layouts of "passwd" are understood: "account:password" on one line, an account
  // containing '@' with the password on the next line, or the password alone.
  if (!dir.empty()) {
    if (auto text = ReadFile(path::Join(dir, "passwd"))) {
      std::vector<std::string> lines = strings::Split(strings::TrimSpace(*text), "\n");
      for (std::string& l : lines) l = std::string(strings::TrimSpace(l));
      std::string file_account, file_password;
      const std::string& first = lines[0];
      if (size_t colon = first.find(':'); colon != std::string::npos) {
        file_account = std::string(strings::TrimSpace(first.substr(0, colon)));
        file_password = std::string(strings::TrimSpace(first.substr(colon + 1)));
      } else if (lines.size() >= 2 && first.find('@') != std::string::npos) {
        file_account = first;
        file_password = lines[1];
      } else {
        file_password = first;
      }
      // File values only fill gaps; an argument or environment value is kept.
      if (c.account.empty()) c.account = file_account;
      if (c.password.empty()) c.password = file_password;
    }
  }
  c.account = std::string(strings::TrimSpace(c.account));
  c.password = std::string(strings::TrimSpace(c.password));
  return c;
}

// Problems with the profile, the keychain or the credentials don't end in an error; they leave the
// field empty or at its default. Order matters: the profile's certificate names steer the choice
// of identity, and the final identity is the last source for the team id.
Result<AppleSigner> newAppleSigner(const AppleSignerInputs& in, const Environment& env) {
  AppleSigner s;
  // "-" is how codesign spells an ad hoc signature; it stays unless a real identity is found
  // below.
  s.Identity = "-";
  s.BundleDir = resolveAppleBundleDir(in.bundle_dir, env);
  const std::string choice = in.profile.empty() ? "auto" : in.profile;

  ProfileInfo profile;
  // A profile given as a file path works without a bundle folder; keywords need the folder.
  if (!s.BundleDir.empty() || ExistsNotDir(choice)) {
    std::string candidate = resolveProfilePath(s.BundleDir, choice);
    if (ExistsNotDir(candidate)) {
      // Set before parsing, so a profile that can't be parsed is still embedded by SignApp.
      s.ProfilePath = candidate;
      auto parsed = parseProfile(candidate);
      if (!parsed) {
        Print(Sprintf("⚠️  解析描述文件 %s 失败: %v\n", path::Base(candidate), parsed.error()));
      } else {
        profile = std::move(*parsed);
        if (!profile.entitlements.empty()) {
          if (auto file = writeTempEntitlements(profile.entitlements)) {
            s.Entitlements = *file;
            // The path is captured by value because `s` is returned and its members move; a
            // reference would dangle.
            s.Cleanups.push_back([file = *file] {
              std::error_code ec;
              std::filesystem::remove(file, ec);
            });
          }
        }
      }
    }
  }

  std::string identity = in.identity;
  if (identity.empty()) identity = NonEmpty(env.Get("TAVIK_APPLE_IDENTITY"));
  if (identity.empty()) identity = pickBestIdentity(getAvailableCodeSigningIdentities(), profile.cert_names, choice);
  // The p12 files are touched only when neither the settings nor the installed keychains gave an
  // identity, so the search list is left alone in the usual case.
  if (identity.empty() && !s.BundleDir.empty()) {
    std::vector<std::string> p12s = findP12Files(s.BundleDir, choice);
    if (!p12s.empty()) {
      // A failed set-up has undone itself; signing falls back to ad hoc.
      if (auto kc = setupTempKeychainWithP12(s.BundleDir, p12s, in.p12_password)) {
        s.TempKeychain = kc->path;
        s.OrigKeychains = kc->previous;
        s.Cleanups.push_back(kc->undo);
        // Asks again, as the imported certificates are visible only now that the new keychain is
        // on the search list.
        identity = pickBestIdentity(getAvailableCodeSigningIdentities(), profile.cert_names, choice);
      }
    }
  }
  if (!identity.empty()) s.Identity = identity;
  if (!s.ProfilePath.empty() && s.Identity == "-") {
    Print(Sprintf("ℹ️  已加载描述文件 %s；未检测到匹配的可用签名证书，将使用 ad-hoc 签名\n", path::Base(s.ProfilePath)));
  }

  NotaryCredentials creds = resolveNotaryCredentials(s.BundleDir, in.account, in.password, env);
  s.AppleAccount = creds.account;
  s.ApplePassword = creds.password;

  s.TeamID = in.team_id;
  if (s.TeamID.empty()) s.TeamID = NonEmpty(env.Get("TAVIK_APPLE_TEAM_ID"));
  if (s.TeamID.empty()) s.TeamID = profile.team_id;
  // A Developer ID or development name usually ends in the team id in parentheses. The ad hoc "-"
  // has none and leaves the field empty.
  if (s.TeamID.empty()) s.TeamID = extractTeamID("", s.Identity);
  return s;
}

namespace {

// Entitlements are passed only with a real identity and only if their file still exists, so
// signing after Close would silently go without them.
Result<void> signTarget(const AppleSigner& s, const std::string& target) {
  apple::ToolRun r = (s.Identity.empty() || s.Identity == "-")
                         ? apple::CodesignAdhoc(target)
                         : apple::CodesignIdentity(s.Identity, ExistsNotDir(s.Entitlements) ? s.Entitlements : "", target);
  if (!r.ok()) return Fail(ToolFailure("codesign " + target, *r.error, r.output));
  return {};
}

}  // namespace

Result<void> AppleSigner::SignApp(const std::string& app) {
  // Without codesign this counts as success and the app stays unsigned.
  if (!apple::Found("codesign")) return {};
  // The profile must be in place before the bundle is signed, since the signature seals the
  // contents and a file added later would break it.
  if (ExistsNotDir(ProfilePath)) {
    if (auto bytes = ReadFile(ProfilePath)) {
      (void)WriteFile(path::Join(app, "Contents/embedded.provisionprofile"), *bytes, 0644);
    }
  }
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path::Join(app, "Contents/MacOS"), ec)) {
    // As listed: a link to a folder is an entry to sign, not a folder.
    std::error_code dec;
    if (e.symlink_status(dec).type() != std::filesystem::file_type::directory) {
      names.push_back(e.path().filename().string());
    }
  }
  // A missing or unreadable Contents/MacOS isn't an error; only the bundle itself is signed then.
  if (!ec) {
    // Sorting makes the signing order, and with it the first error reported, the same on each run.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      if (auto r = signTarget(*this, path::Join(app, "Contents/MacOS/" + n)); !r) return r;
    }
  }
  // The bundle comes last because its signature covers the binaries inside; signing one of them
  // afterwards would invalidate it.
  return signTarget(*this, app);
}

Result<void> AppleSigner::SignDMG(const std::string& image) {
  if (!apple::Found("codesign")) return {};
  apple::ToolRun r = (Identity.empty() || Identity == "-") ? apple::CodesignImageAdhoc(image)
                                                           : apple::CodesignImageIdentity(Identity, image);
  if (!r.ok()) return Fail(ToolFailure("codesign " + image, *r.error, r.output));
  return {};
}

// Looks only at the credentials, not at the identity, so it can be true for an ad hoc signer.
bool AppleSigner::CanNotarize() const {
  return !AppleAccount.empty() && !ApplePassword.empty() && !TeamID.empty();
}

Result<void> AppleSigner::NotarizeDMG(const std::string& image) {
  // An error here, unlike in the signing methods: notarization was asked for, so leaving it out
  // must not look like success.
  if (!apple::Found("xcrun")) return Fail("系统未安装 xcrun 命令行工具，无法执行 Apple 公证");
  if (!CanNotarize()) {
    return Fail(Errorf(
        "缺少 Apple 公证凭据（需 Apple 账号邮箱 --apple-account、App 专用密码 --apple-password 与 Team ID "
        "--apple-team-id；当前: account=%q, pass=%q, team=%q）",
        AppleAccount, ApplePassword.empty() ? "" : "****", TeamID));
  }
  const std::string base = path::Base(image);
  Print(Sprintf("==> 正在向 Apple 提交公证（notarytool submit，等待审核中...）: %s\n", base));
  apple::ToolRun submit = apple::NotarySubmit(image, AppleAccount, ApplePassword, TeamID);
  // A clean exit isn't enough; the submission may finish with another verdict, so the accepted
  // status has to appear in the output.
  if (!submit.ok() || submit.output.find("status: Accepted") == std::string::npos) {
    // `error` is empty when the tool exited cleanly without an accepted status, so it is
    // dereferenced only in this branch.
    if (submit.error) return Fail(Errorf("Apple 公证失败: %v\n%s", *submit.error, submit.output));
    return Fail(Errorf("Apple 公证失败: %v\n%s", static_cast<const char*>(nullptr), submit.output));
  }
  Print("  ↳ Apple 公证审核通过（status: Accepted），开始装订票据（staple）...\n");
  // Attaches the ticket to the image itself, so Gatekeeper can check it without a network
  // connection.
  if (apple::ToolRun r = apple::StaplerStaple(image); !r.ok()) {
    return Fail(ToolFailure("装订公证票据失败", *r.error, r.output));
  }
  // Informational only: a failed assessment prints nothing and doesn't change the result.
  if (apple::ToolRun r = apple::SpctlAssess(image); r.ok()) {
    Print(Sprintf("  ↳ Gatekeeper 评估通过: %s\n", strings::TrimSpace(r.output)));
  }
  Print(Sprintf("✅ Apple 公证与票据装订完成: %s\n", base));
  return {};
}

// Runs the steps in reverse order of set-up, so the keychain is undone before the entitlements
// file is removed. The list is emptied first, which makes a second call do nothing.
void AppleSigner::Close() {
  std::vector<std::function<void()>> steps = std::move(Cleanups);
  Cleanups.clear();
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) (*it)();
}

}  // namespace tavik::package
