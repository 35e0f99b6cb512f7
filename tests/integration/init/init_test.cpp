// Initialisation against the real process: the identity and capabilities the
// core ends up with for each parent/core pairing, and the IPC descriptor.
// The identity cases need root (CI runs as root) and a test user with
// supplementary groups, which they create once.
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <vector>
#include <filesystem>
#include <sstream>

#include "integration/harness/core_process.h"
#include "integration/harness/emulation.h"
#include "ipc/ipc_packet.h"

namespace ko::test {
namespace {

constexpr const char* TestUser = "kocoretest";
constexpr const char* ThreeCapabilities = "0000000000023000";
constexpr const char* TwoCapabilities = "0000000000003000";
constexpr const char* NoCapabilities = "0000000000000000";
#if defined(KO_SANITIZER_BUILD)
constexpr bool SanitizerBuild = true;
#else
constexpr bool SanitizerBuild = false;
#endif

struct TestAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::set<gid_t> groups;  // primary and supplementary, as getgrouplist gives them
};

std::optional<TestAccount> testAccount() {
  // Serialised across test processes that may run in parallel.
  const std::string create = std::string("flock /tmp/kocoretest-account.lock sh -c '") +
                             "getent passwd " + TestUser + " >/dev/null || (groupadd -f " + TestUser +
                             "-a && groupadd -f " + TestUser + "-b && useradd -M -s /usr/sbin/nologin -U -G " +
                             TestUser + "-a," + TestUser + "-b " + TestUser + ")' >/dev/null 2>&1";
  if (std::system(create.c_str()) != 0) return std::nullopt;
  const passwd* pw = ::getpwnam(TestUser);
  if (pw == nullptr) return std::nullopt;
  TestAccount account{pw->pw_uid, pw->pw_gid, {}};
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  if (::getgrouplist(TestUser, pw->pw_gid, groups.data(), &count) < 0) return std::nullopt;
  account.groups.insert(groups.begin(), groups.begin() + count);
  return account;
}

std::set<gid_t> parseGroups(const std::string& line) {
  std::set<gid_t> groups;
  std::istringstream in(line);
  for (gid_t g = 0; in >> g;) groups.insert(g);
  return groups;
}

std::string fourTimes(unsigned id) {
  const std::string one = std::to_string(id);
  return one + "\t" + one + "\t" + one + "\t" + one;
}

std::string ownStatus(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  }
  return {};
}

class InitIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "changing identities needs root";
    auto found = testAccount();
    ASSERT_TRUE(found) << "cannot create or read the test account " << TestUser;
    account = *found;
    ASSERT_GE(account.groups.size(), 3u) << "the test account lacks its supplementary groups";
  }

  void stop() {
    ASSERT_TRUE(core.sendPacket(core::buildIpcPacket(0, core::IpcCommandStop, 0)));
    EXPECT_TRUE(core.exitsWith(0));
  }

  TestAccount account;
  CoreProcess core;
};

// One "Name:" line of the probe's record, without the name.
std::string probed(const std::string& record, const std::string& name) {
  std::istringstream lines(record);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(name + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  }
  return {};
}

// The status file of every thread of `pid`, by thread id.
std::map<std::string, std::string> threadStatuses(pid_t pid) {
  std::map<std::string, std::string> statuses;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string status = readFile(task.path() / "status");
    if (!status.empty()) statuses.emplace(task.path().filename().string(), std::move(status));
  }
  return statuses;
}

// The level of the first console line holding `text`, told by its colour;
// -1 when there is none.
int consoleLevel(const std::string& console, const std::string& text) {
  std::istringstream lines(console);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(text) == std::string::npos) continue;
    if (line.rfind("\x1b[38;5;37m\x1b[38;5;1m", 0) == 0) return 100;
    if (line.rfind("\x1b[38;5;196m", 0) == 0) return 75;
    if (line.rfind("\x1b[38;5;227m", 0) == 0) return 50;
    return 0;
  }
  return -1;
}

// Console lines at level 75 or 100 about capabilities or threads, other than
// those naming a thread the core leaves out of its narrowing as not its own.
std::vector<std::string> narrowingErrors(const std::string& console) {
  std::vector<std::string> found;
  std::istringstream lines(console);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(" not the core: left out of the narrowing") != std::string::npos) continue;
    const bool aboutNarrowing = line.find("capset") != std::string::npos || line.find("thread ") != std::string::npos;
    if (aboutNarrowing && consoleLevel(line, line) >= 75) found.push_back(line);
  }
  return found;
}

// Real-time signals (glibc's own two aside) the process still catches, or
// that are pending anywhere in it.
uint64_t realTimeSignalsLeft(pid_t pid) {
  const std::string processStatus = readFile("/proc/" + std::to_string(pid) + "/status");
  const uint64_t realTime = ~uint64_t{0} << (SIGRTMIN - 1);
  const auto field = [](const std::string& status, const char* name) {
    const std::string text = probed(status, name);
    return text.empty() ? uint64_t{0} : std::stoull(text, nullptr, 16);
  };
  uint64_t left = (field(processStatus, "SigCgt") | field(processStatus, "ShdPnd")) & realTime;
  for (const auto& [tid, status] : threadStatuses(pid)) left |= field(status, "SigPnd") & realTime;
  return left;
}

// The plugin that records its threads' secure bits and starts "./child-probe"
// after the narrowing; the program is installed set-user-ID root or plain.
void installChildProbe(CoreProcess& core, bool setUserIdRoot) {
  core.installPlugin(KO_CHILD_PROBE_PLUGIN);
  const auto program = core.workDir() / "child-probe";
  std::filesystem::copy_file(KO_CHILD_PROBE, program);
  std::filesystem::permissions(program, std::filesystem::perms(setUserIdRoot ? 04755 : 0755));
}

// The secure bit that kept the capabilities across the change of user is
// gone before any plugin runs: neither the plugins' threads nor the programs
// they start inherit it, so a set-user-ID-root helper that drops root the
// usual way keeps nothing.
TEST_F(InitIdentity, RootCoreUnderUserParentBecomesThatUserWithOnlyThreeCapabilitiesAndNoSecureBits) {
  // The probe, bound as the logging plugin at the end of initialisation,
  // records what initialisation left (later steps narrow it further).
  core.installPlugin(KO_IDENTITY_PROBE_PLUGIN, PluginFolder::Plugins, "LogPI.so");
  installChildProbe(core, true);
  ASSERT_TRUE(core.start(CoreOptions().underParent(account.uid)));
  const auto probe = core.workDir() / "identity-at-load";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(probe); })) << core.allOutput();
  const std::string record = readFile(probe);
  EXPECT_EQ(probed(record, "Uid"), fourTimes(account.uid)) << record;
  EXPECT_EQ(probed(record, "Gid"), fourTimes(account.gid)) << record;
  EXPECT_EQ(parseGroups(probed(record, "Groups")), account.groups) << record;
  EXPECT_EQ(probed(record, "CapEff"), ThreeCapabilities) << record;
  EXPECT_EQ(probed(record, "CapPrm"), ThreeCapabilities) << record;
  EXPECT_EQ(probed(record, "CapInh"), NoCapabilities) << record;

  const auto child = core.workDir() / "child-status";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(child); })) << core.allOutput();
  for (const char* where : {"open", "worker", "own"}) {
    const auto bits = core.workDir() / (std::string("securebits-") + where);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(bits); })) << where;
    EXPECT_EQ(readFile(bits), "0\n") << where;
  }
  const std::string program = readFile(child);
  EXPECT_EQ(probed(program, "Uid"), fourTimes(account.uid)) << program;
  EXPECT_EQ(probed(program, "Securebits"), "0") << program;
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
    EXPECT_EQ(probed(program, set), NoCapabilities) << set << "\n" << program;
  }
  // Started from the dispatch thread: the core holds the stop signals only on
  // threads of its own, so the program can be stopped the usual way.
  if (!underUserModeEmulator()) {
    const uint64_t stopBits = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGQUIT - 1));
    EXPECT_EQ(std::stoull(probed(program, "StartedSigBlk"), nullptr, 16) & stopBits, 0u) << program;
  }
  stop();
}

// A thread that blocks every signal (glibc's helper for thread-notified
// timers) holds nothing here, so nothing is signalled or waited for.
TEST_F(InitIdentity, SameUserForParentAndCoreChangesNothingAndOnlyWarnsAboutCapabilities) {
  if (underUserModeEmulator()) GTEST_SKIP() << "qemu-user holds a host handler and mask for every signal: /proc shows its own, not the core's";
  core.installPlugin(KO_THREAD_PROBE_BLOCKING_PLUGIN, PluginFolder::Plugins, "LogPI.so");
  ASSERT_TRUE(core.start(CoreOptions().underParent(account.uid).asUser(account.uid, account.gid)));
  // Well within the five seconds a thread that does not answer is waited for.
  ASSERT_TRUE(core.waitUntilRunning(4000ms)) << core.allOutput();
  // The request is made and refused (an ordinary user holds no capabilities).
  EXPECT_EQ(consoleLevel(core.stdoutText(), "capset failed: Operation not permitted"), 50) << core.allOutput();
  EXPECT_EQ(narrowingErrors(core.stdoutText()), std::vector<std::string>{});
  EXPECT_EQ(realTimeSignalsLeft(core.pid()), 0u);
  EXPECT_EQ(core.procStatus("Uid"), fourTimes(account.uid));
  EXPECT_EQ(parseGroups(core.procStatus("Groups")), std::set<gid_t>{account.gid});
  stop();
}

// Threads the core lends (worker, readers), the io thread, and threads a
// plugin starts itself before and after the narrowing all end up with it.
TEST_F(InitIdentity, NarrowingAfterOpeningHoldsInEveryThread) {
  core.installPlugin(KO_WORKER_READER_PLUGIN);
  core.installPlugin(KO_THREAD_PROBE_PLUGIN, PluginFolder::Plugins, "LogPI.so");
  ASSERT_TRUE(core.start(CoreOptions().underParent(account.uid)));
  const auto late = core.workDir() / "late-thread-status";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(late); })) << core.allOutput();
  const std::string record = readFile(late);
  EXPECT_EQ(probed(record, "CapEff"), TwoCapabilities) << record;
  EXPECT_EQ(probed(record, "CapPrm"), TwoCapabilities) << record;

  const auto threads = threadStatuses(core.pid());
  // main, io, worker, two readers, and the probe's two own threads
  EXPECT_GE(threads.size(), 7u) << core.allOutput();
  // An emulator's thread, running before the core's code, or in a
  // sanitizer build the sanitizer's own, is left out and named; a native
  // build without sanitizers leaves out nothing.
  const std::string console = core.stdoutText();
  for (const auto& [tid, status] : threads) {
    const std::string named = "thread " + tid + " (";
    if (consoleLevel(console, named) == 75 && console.find(" not the core: left out") != std::string::npos) {
      EXPECT_TRUE(SanitizerBuild || underUserModeEmulator()) << "thread " << tid << " left out:\n" << console;
      continue;
    }
    EXPECT_EQ(probed(status, "Uid"), fourTimes(account.uid)) << "thread " << tid;
    EXPECT_EQ(probed(status, "CapEff"), TwoCapabilities) << "thread " << tid << "\n" << console;
    EXPECT_EQ(probed(status, "CapPrm"), TwoCapabilities) << "thread " << tid;
    EXPECT_EQ(probed(status, "CapInh"), "0000000000000000") << "thread " << tid;
  }
  stop();
}

// A thread that blocks every signal (glibc's helper for thread-notified
// timers) cannot be reached; rather than run with it holding CAP_SYS_RAWIO
// (which every notification thread would inherit) the core says which thread
// and why, and stops, without waiting for an answer that cannot come.
TEST_F(InitIdentity, ThreadThatBlocksTheSignalWithWiderCapabilitiesStopsTheCoreAtOnce) {
  if (underUserModeEmulator()) GTEST_SKIP() << "qemu-user holds a host handler and mask for every signal: /proc shows its own, not the core's";
  core.installPlugin(KO_THREAD_PROBE_BLOCKING_PLUGIN, PluginFolder::Plugins, "LogPI.so");
  ASSERT_TRUE(core.start(CoreOptions().underParent(account.uid)));
  // Well within the five seconds a thread that does not answer is waited for.
  EXPECT_TRUE(core.exitsWith(0, 4000ms));
  const std::string console = core.stdoutText();
  std::smatch line;
  ASSERT_TRUE(std::regex_search(console, line,
                                std::regex(R"(capset failed: thread [0-9]+ \([^)]+\) blocks signal [0-9]+ and still )"
                                           R"(holds capabilities 23000)")))
      << console;
  EXPECT_EQ(consoleLevel(console, line.str()), 100) << console;
}

// The secure bit kept every capability across the change of user; a refused
// call would leave them all, so initialisation fails.
TEST_F(InitIdentity, RefusedCapabilityCallAfterChangeOfUserFailsInitialisation) {
  if (!seccompAvailable()) GTEST_SKIP() << "no seccomp filters here";
  ASSERT_TRUE(core.start(CoreOptions().underParent(account.uid).refusingCapset()));
  EXPECT_TRUE(core.exitsWith(2));
  EXPECT_EQ(consoleLevel(core.stdoutText(), "capset failed: Operation not permitted"), 100) << core.allOutput();
  EXPECT_TRUE(core.waitForOutput("failed to initialize core\n", 2s, Stream::Stderr));
}

// A secure bit that cannot be cleared would reach every program the core
// starts, so initialisation fails.
TEST_F(InitIdentity, SecureBitThatCannotBeClearedFailsInitialisation) {
  if (!seccompAvailable()) GTEST_SKIP() << "no seccomp filters here";
  ASSERT_TRUE(core.start(CoreOptions().underParent(account.uid).refusingSecureBitsClear()));
  EXPECT_TRUE(core.exitsWith(2));
  EXPECT_EQ(consoleLevel(core.stdoutText(), "securebits failed: Operation not permitted"), 100) << core.allOutput();
}

// Without any change of user, the capabilities read back decide: a core
// given more by file capabilities that cannot narrow them does not go on.
TEST_F(InitIdentity, RefusedCapabilityCallLeavingFileCapabilitiesFailsInitialisationWithoutChangeOfUser) {
  if (!seccompAvailable()) GTEST_SKIP() << "no seccomp filters here";
  if (underUserModeEmulator()) GTEST_SKIP() << "qemu-user, which runs this cross build, ignores file capabilities";
  // CAP_NET_ADMIN, CAP_NET_RAW, CAP_SYS_RAWIO and CAP_SYS_ADMIN, permitted
  // and effective.
  vfs_cap_data granted{};
  granted.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
  granted.data[0].permitted = 0x223000;
  const std::string path = (core.binDir() / "dvrcore").string();
  ASSERT_EQ(::setxattr(path.c_str(), "security.capability", &granted, sizeof granted, 0), 0) << std::strerror(errno);
  ASSERT_TRUE(core.start(CoreOptions().underParent(account.uid).asUser(account.uid, account.gid).refusingCapset()));
  EXPECT_TRUE(core.exitsWith(2));
  EXPECT_EQ(consoleLevel(core.stdoutText(), "capset failed: Operation not permitted"), 100) << core.allOutput();
}

TEST_F(InitIdentity, RootCoreUnderRootParentKeepsAllPrivilegesButNoSecureBit) {
  installChildProbe(core, false);
  ASSERT_TRUE(core.start());
  ASSERT_TRUE(core.waitUntilRunning()) << core.allOutput();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(core.workDir() / "securebits-open"); }));
  EXPECT_EQ(readFile(core.workDir() / "securebits-open"), "0\n");
  EXPECT_EQ(core.procStatus("Uid"), fourTimes(0));
  EXPECT_EQ(core.procStatus("CapEff"), ownStatus("CapEff"));
  EXPECT_EQ(core.procStatus("CapPrm"), ownStatus("CapPrm"));
  stop();
  EXPECT_EQ(core.stdoutText().find("capset"), std::string::npos);
}

// Started by the parent's user, a set-user-ID-root core has the parent's
// real uid but effective and saved uid 0: it takes on every id of the
// parent, so the programs it starts are that user's and hold nothing.
TEST_F(InitIdentity, SetUserIdRootCoreStartedByTheParentsUserTakesEveryIdOfTheParent) {
  if (underUserModeEmulator()) GTEST_SKIP() << "qemu-user, which runs this cross build, ignores the set-user-ID bit";
  std::filesystem::permissions(core.binDir() / "dvrcore", std::filesystem::perms::set_uid,
                               std::filesystem::perm_options::add);
  installChildProbe(core, false);
  ASSERT_TRUE(core.start(CoreOptions().underParent(account.uid).asUser(account.uid, account.gid)));
  ASSERT_TRUE(core.waitUntilRunning()) << core.allOutput();
  // Real, effective, saved and filesystem ids.
  EXPECT_EQ(core.procStatus("Uid"), fourTimes(account.uid));
  EXPECT_EQ(core.procStatus("Gid"), fourTimes(account.gid));
  EXPECT_EQ(parseGroups(core.procStatus("Groups")), account.groups);
  const std::string console = core.stdoutText();
  for (const auto& [tid, status] : threadStatuses(core.pid())) {
    if (consoleLevel(console, "thread " + tid + " (") == 75) continue;  // named as not the core's
    EXPECT_EQ(probed(status, "CapEff"), TwoCapabilities) << "thread " << tid << "\n" << console;
    EXPECT_EQ(probed(status, "CapPrm"), TwoCapabilities) << "thread " << tid;
  }
  const auto child = core.workDir() / "child-status";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(child); })) << core.allOutput();
  const std::string program = readFile(child);
  EXPECT_EQ(probed(program, "StartedUid"), fourTimes(account.uid)) << program;
  for (const char* set : {"StartedCapInh", "StartedCapPrm", "StartedCapEff", "StartedCapAmb"}) {
    EXPECT_EQ(probed(program, set), NoCapabilities) << set << "\n" << program;
  }
  stop();
}

// Started set-user-ID root by a user whose own process has gone, the core
// is adopted by a root process: taking that parent for its starter would make
// it root with every capability. It refuses before any plugin is opened.
TEST_F(InitIdentity, SetUserIdRootCoreAdoptedByARootProcessNeverTakesRoot) {
  if (underUserModeEmulator()) GTEST_SKIP() << "qemu-user, which runs this cross build, ignores the set-user-ID bit";
  std::filesystem::permissions(core.binDir() / "dvrcore", std::filesystem::perms::set_uid,
                               std::filesystem::perm_options::add);
  core.installPlugin(KO_IDENTITY_PROBE_PLUGIN, PluginFolder::Plugins, "LogPI.so");
  ASSERT_TRUE(core.start(CoreOptions().orphanedUnderRootSubreaper().asUser(account.uid, account.gid)));
  EXPECT_TRUE(core.exitsWith(2)) << core.allOutput();
  EXPECT_TRUE(core.waitForOutput("setuid/gid failed: Operation not permitted", 2s, Stream::Stdout))
      << core.allOutput();
  EXPECT_FALSE(std::filesystem::exists(core.workDir() / "identity-at-load")) << readFile(core.workDir() / "identity-at-load");
}

TEST_F(InitIdentity, UserCoreUnderRootParentCannotBecomeRootAndFails) {
  ASSERT_TRUE(core.start(CoreOptions().asUser(account.uid, account.gid)));
  EXPECT_TRUE(core.exitsWith(2));
  EXPECT_TRUE(core.waitForOutput("setuid/gid failed: Operation not permitted", 2s, Stream::Stdout));
  EXPECT_TRUE(core.waitForOutput("failed to initialize core\n", 2s, Stream::Stderr));
}

// The device key, given to each core through a private mount namespace in
// which a directory of the test stands for the key's directory.
class InitDeviceKey : public InitIdentity {
 protected:
  void SetUp() override {
    InitIdentity::SetUp();
    if (IsSkipped()) return;
    keyDir = core.root() / "key-dir";
    std::filesystem::create_directory(keyDir);
    std::filesystem::permissions(keyDir, std::filesystem::perms(0755));
  }

  // A root-owned key file of `mode` holding `text`.
  std::filesystem::path writeKey(const std::string& text, unsigned mode = 0600) {
    const auto path = keyDir / deviceKeyPath().filename();
    std::ofstream(path, std::ios::binary) << text;
    std::filesystem::permissions(path, std::filesystem::perms(mode));
    return path;
  }

  CoreOptions options() const { return CoreOptions().withDeviceKeyDir(keyDir); }

  std::filesystem::path keyDir;
};

// Standard output of a shell command.
std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> chunk{};
    for (size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) out.append(chunk.data(), n);
    ::pclose(pipe);
  }
  return out;
}

std::string randomHex(size_t bytes) {
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::string out;
  static constexpr char Digits[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes; ++i) {
    const auto b = static_cast<unsigned char>(random.get());
    out += Digits[b >> 4];
    out += Digits[b & 15];
  }
  return out;
}

// Every file under `dir` whose bytes hold `needle`.
std::vector<std::string> filesHolding(const std::filesystem::path& dir, const std::string& needle) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (entry.is_regular_file() && readFile(entry.path()).find(needle) != std::string::npos) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

// The stored form leaves the core as standard AES-128-CBC: the first block is
// the IV and the key is the first half of the digest of the file's text
// without its line break. Neither the text nor the digest shows anywhere.
TEST_F(InitDeviceKey, KeyFileKeysTheServiceWithTheDigestOfItsTextAndNeverShowsIt) {
  const std::string keyText = "KO-CAM-" + randomHex(16);
  writeKey(keyText + "\n");
  const std::string plain = "rtsp://viewer:s3cret-of-camera-7@10.0.0.7/main";
  std::ofstream(core.workDir() / "encipher-this", std::ios::binary) << plain;
  core.installPlugin(KO_CRYPTO_PROBE_PLUGIN);
  ASSERT_TRUE(core.start(options().underParent(account.uid)));
  const auto enciphered = core.workDir() / "enciphered";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(enciphered); })) << core.allOutput();
  ASSERT_TRUE(core.waitUntilRunning()) << core.allOutput();
  std::vector<std::vector<uint8_t>> packets;
  ASSERT_TRUE(core.sendPacket(core::buildIpcPacket(0, core::IpcCommandStop, 0)));
  while (auto packet = core.waitForPacket(2000ms)) packets.push_back(std::move(*packet));
  EXPECT_TRUE(core.exitsWith(0));

  const std::string stored = readFile(enciphered);
  ASSERT_EQ(stored.size(), 2 * (16 + 48)) << stored;
  const auto scratch = core.root() / "openssl";
  std::filesystem::create_directory(scratch);
  std::ofstream(scratch / "key-text", std::ios::binary) << keyText;
  const std::string digest = commandOutput("openssl dgst -sha256 -r " + (scratch / "key-text").string());
  ASSERT_GE(digest.size(), 64u) << digest;
  std::filesystem::remove(scratch / "key-text");
  const auto unhex = [](const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
  };
  std::ofstream(scratch / "body", std::ios::binary) << unhex(stored.substr(32));
  const std::string deciphered = commandOutput("openssl enc -d -aes-128-cbc -nopad -K " + digest.substr(0, 32) +
                                               " -iv " + stored.substr(0, 32) + " -in " + (scratch / "body").string());
  EXPECT_EQ(deciphered, plain + std::string(48 - plain.size(), '\0'));

  for (const std::string& secret : {keyText, digest.substr(0, 32), unhex(digest.substr(0, 32))}) {
    EXPECT_EQ(core.allOutput().find(secret), std::string::npos) << secret;
    EXPECT_EQ(filesHolding(core.workDir(), secret), std::vector<std::string>{}) << secret;
    for (const auto& packet : packets) {
      EXPECT_EQ(std::string(packet.begin(), packet.end()).find(secret), std::string::npos) << secret;
    }
  }
}

// A core that keeps running as root keeps the key out of a core dump and of
// /proc/PID/mem; without a key nothing changes.
TEST_F(InitDeviceKey, RootCoreUnderRootParentHoldingAKeyIsNotDumpable) {
  for (const bool keyed : {true, false}) {
    SCOPED_TRACE(keyed ? "with a key" : "without a key");
    CoreProcess dumped;
    const auto dir = dumped.root() / "key-dir";
    std::filesystem::create_directory(dir);
    if (keyed) {
      std::ofstream(dir / deviceKeyPath().filename()) << "KO-CAM-" << randomHex(16) << "\n";
      std::filesystem::permissions(dir / deviceKeyPath().filename(), std::filesystem::perms(0600));
    }
    dumped.installPlugin(KO_IDENTITY_PROBE_PLUGIN, PluginFolder::Plugins, "LogPI.so");
    ASSERT_TRUE(dumped.start(CoreOptions().withDeviceKeyDir(dir)));
    const auto record = dumped.workDir() / "identity-at-load";
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(record); })) << dumped.allOutput();
    EXPECT_EQ(probed(readFile(record), "Dumpable"), keyed ? "0" : "1");
    EXPECT_EQ(dumped.procStatus("Uid"), fourTimes(0));
    ASSERT_TRUE(dumped.sendPacket(core::buildIpcPacket(0, core::IpcCommandStop, 0)));
    EXPECT_TRUE(dumped.exitsWith(0));
  }
}

// Each unsafe key file ends the start before the logging plugin, the first
// plugin, is even loaded.
TEST_F(InitDeviceKey, UnsafeKeyFileStopsTheStartBeforeAnyPlugin) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& dir)> make;
    std::string reason;
  };
  const auto file = deviceKeyPath().filename();
  const auto plainKey = [&](const std::filesystem::path& path, unsigned mode) {
    std::ofstream(path) << "KO-CAM-" << randomHex(16) << "\n";
    std::filesystem::permissions(path, std::filesystem::perms(mode));
  };
  const uid_t other = account.uid;
  const std::vector<Case> cases = {
      {"mode 0644", [&](const auto& dir) { plainKey(dir / file, 0644); }, "readable by group"},
      {"another owner",
       [&](const auto& dir) {
         plainKey(dir / file, 0600);
         ASSERT_EQ(::chown((dir / file).c_str(), other, 0), 0) << std::strerror(errno);
       },
       "owned by uid " + std::to_string(other) + ", not root"},
      {"a symbolic link",
       [&](const auto& dir) {
         plainKey(dir / "elsewhere.key", 0600);
         std::filesystem::create_symlink("elsewhere.key", dir / file);
       },
       "a symbolic link"},
      {"empty",
       [&](const auto& dir) {
         std::ofstream(dir / file).close();
         std::filesystem::permissions(dir / file, std::filesystem::perms(0600));
       },
       "empty"},
      {"a line break alone",
       [&](const auto& dir) {
         std::ofstream(dir / file) << "\n";
         std::filesystem::permissions(dir / file, std::filesystem::perms(0600));
       },
       "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CoreProcess refused;
    const auto dir = refused.root() / "key-dir";
    std::filesystem::create_directory(dir);
    c.make(dir);
    refused.installPlugin(KO_IDENTITY_PROBE_PLUGIN, PluginFolder::Plugins, "LogPI.so");
    ASSERT_TRUE(refused.start(CoreOptions().withDeviceKeyDir(dir)));
    EXPECT_TRUE(refused.exitsWith(2));
    const std::string line = "device key " + deviceKeyPath().string() + " refused: " + c.reason;
    EXPECT_EQ(consoleLevel(refused.stdoutText(), line), 100) << refused.allOutput();
    EXPECT_FALSE(std::filesystem::exists(refused.workDir() / "identity-at-load"));
  }
}

// Without a key file the core says once where it looked and keeps the
// built-in key: what it enciphered before still deciphers.
TEST_F(InitDeviceKey, NoKeyFileKeepsTheBuiltInKeyAndSaysOnceWhereItLooked) {
  // Enciphered with the built-in key before device keys existed.
  std::ofstream(core.workDir() / "decipher-this")
      << "d1e35c4407fdb8c3f41e471ecbc6be40ba4cb46754e795d7d510fcf601a4eaf4f8be8172319e9e5c9bbb78f1febc0d91";
  core.installPlugin(KO_CRYPTO_PROBE_PLUGIN);
  ASSERT_TRUE(core.start(options().underParent(account.uid)));
  ASSERT_TRUE(core.waitUntilRunning()) << core.allOutput();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(core.workDir() / "deciphered"); }));
  EXPECT_EQ(readFile(core.workDir() / "deciphered"), "recorded before the device key");
  stop();
  const std::string console = core.stdoutText();
  const std::string line = "no device key at " + deviceKeyPath().string();
  EXPECT_EQ(consoleLevel(console, line), 50) << console;
  EXPECT_EQ(console.find(line), console.rfind(line)) << console;
}

TEST(InitChannel, DescriptorThatIsNotOpenFailsWithExitTwo) {
  CoreProcess core;
  ASSERT_TRUE(core.start(CoreOptions().arguments({"57"})));
  EXPECT_TRUE(core.exitsWith(2));
  EXPECT_TRUE(core.waitForOutput("failed to open ipc pipe", 2s, Stream::Stdout));
  EXPECT_TRUE(core.waitForOutput("failed to initialize core\n", 2s, Stream::Stderr));
}

// Descriptors numbered 3 and up that a program started by a plugin holds,
// as "ls -l /proc/self/fd" lists them, other than the listing's own
// directory.
std::vector<std::string> inheritedDescriptors(const std::string& listing) {
  std::vector<std::string> held;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch entry;
    if (!std::regex_search(line, entry, std::regex(R"(([0-9]+) -> (.*)$)"))) continue;
    if (std::stoi(entry[1]) < 3 || std::regex_match(entry[2].str(), std::regex("/proc/[0-9]+/fd"))) continue;
    // The sanitizers' runtime tests whether memory is readable (a vtable
    // pointer, say) by writing it into a pipe of its own, made without
    // close-on-exec: a program started meanwhile on another thread has both
    // ends. The core itself makes no pipe a program could inherit.
    if (SanitizerBuild && entry[2].str().rfind("pipe:", 0) == 0) continue;
    held.push_back(entry[1].str() + " -> " + entry[2].str());
  }
  return held;
}

// Neither the IPC socket nor any other descriptor of the core reaches a
// program a plugin starts, whether from "Open" during initialisation (the
// logging plugin), from "Open" of the run or from an event.
TEST(InitChannel, ProgramsStartedByPluginsInheritNoDescriptorOfTheCore) {
  CoreProcess core;
  core.installPlugin(KO_FD_PROBE_LOG_PLUGIN, PluginFolder::Plugins, "LogPI.so");
  core.installPlugin(KO_FD_PROBE_PLUGIN);
  ASSERT_TRUE(core.start());
  for (const char* file : {"fds-open-log", "fds-open-plugin", "fds-event-plugin", "fds-event-log"}) {
    const auto listing = core.workDir() / file;
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(listing); })) << file << "\n" << core.allOutput();
    const std::string text = readFile(listing);
    EXPECT_NE(text.find(" 2 -> "), std::string::npos) << file << "\n" << text;
    EXPECT_EQ(inheritedDescriptors(text), std::vector<std::string>{}) << file << "\n" << text;
  }
  ASSERT_TRUE(core.sendPacket(core::buildIpcPacket(0, core::IpcCommandStop, 0)));
  EXPECT_TRUE(core.exitsWith(0));
}

TEST(InitStop, StopSignalDuringInitialisationWaitsForTheSignalSetAndEndsClean) {
  // The probe, bound as the logging plugin inside Init, signals the stop
  // before Run has installed the signal set.
  CoreProcess core;
  core.installPlugin(KO_STOPPING_PROBE_PLUGIN, PluginFolder::Plugins, "LogPI.so");
  ASSERT_TRUE(core.start());
  EXPECT_TRUE(core.exitsWith(0, 10s));
  EXPECT_TRUE(std::filesystem::exists(core.workDir() / "identity-at-load"));
}

}  // namespace
}  // namespace ko::test
