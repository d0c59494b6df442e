/*
 * Checks the small JSON file in which a running installation leaves its two ports and its process
 * number, and the probe that tells whether an instance is running. The text tests pair
 * ports_file_text with parse_ports_file, which wants all the fields, and set them against
 * address_from_ports_file, which needs the application's port alone. The probe tests then show the
 * order of trust: the installation lock decides whenever it can be asked, and the file merely adds
 * the ports. If the lock cannot be tried at all, the process named in the file decides.
 */
#include "foundation/ports_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/child_processes.h"
#include "platform/os.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

// A port has to fit 16 bits, so 70000 is refused rather than cut down to 4464, and a missing field
// fails the whole text.
TEST(PortsFile, ReadsTheThreeNumbers) {
  auto p = parse_ports_file("{\n  \"php_port\": 49153,\n  \"db_port\": 49152,\n  \"pid\": 4242\n}\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->php_port, 49153);
  EXPECT_EQ(p->db_port, 49152);
  EXPECT_EQ(p->pid, 4242u);
  EXPECT_FALSE(parse_ports_file("{\"php_port\": 70000, \"db_port\": 1, \"pid\": 1}"));
  EXPECT_FALSE(parse_ports_file("{\"php_port\": 80, \"pid\": 1}"));
  EXPECT_FALSE(parse_ports_file(""));
  // A standby serves no application of its own; its database port still counts.
  const auto standby = parse_ports_file(ports_file_text(0, 49152, 4242));
  // Zero is allowed for php_port only. With db_port 0 the text is refused, as there would be no
  // database to reach.
  ASSERT_TRUE(standby);
  EXPECT_EQ(standby->php_port, 0);
  EXPECT_EQ(standby->db_port, 49152);
  EXPECT_FALSE(parse_ports_file(ports_file_text(49153, 0, 4242)));
}

TEST(PortsFile, IsFiveJsonLinesThatReadBack) {
  EXPECT_EQ(ports_file_text(49731, 49152, 4242),
            "{\n  \"php_port\": 49731,\n  \"db_port\": 49152,\n  \"pid\": 4242\n}\n");
  // The largest port and the largest 32-bit process number must come back unchanged; a parser
  // using a signed 32-bit number would lose the latter.
  const auto back = parse_ports_file(ports_file_text(65535, 1, 0xFFFFFFFFu));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->php_port, 65535);
  EXPECT_EQ(back->db_port, 1);
  EXPECT_EQ(back->pid, 0xFFFFFFFFu);
  // The address is built from php_port alone, always on the loopback interface here; db_port 1
  // plays no part in it.
  EXPECT_EQ(address_of(*back), "http://127.0.0.1:65535");
}

struct AddressCase {
  const char* name;
  const char* text;
  std::optional<std::string> address;
};
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class PortsFileAddress : public ::testing::TestWithParam<AddressCase> {};

// More lenient than parse_ports_file: {"php_port":8080} gives an address although db_port and pid
// are missing. Zero gives none, since nobody can connect to port 0, and neither does a quoted
// number.
TEST_P(PortsFileAddress, NeedsOnlyAUsablePhpPort) {
  EXPECT_EQ(address_from_ports_file(GetParam().text), GetParam().address);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PortsFileAddress,
    ::testing::Values(AddressCase{"whole_file", "{\n  \"php_port\": 49731,\n  \"db_port\": 49152,\n  \"pid\": 1\n}\n",
                                  "http://127.0.0.1:49731"},
                      AddressCase{"php_port_alone", "{\"php_port\":8080}", "http://127.0.0.1:8080"},
                      AddressCase{"db_port_is_not_the_address", "{\"db_port\": 49152}", std::nullopt},
                      AddressCase{"port_zero", "{\"php_port\": 0}", std::nullopt},
                      AddressCase{"beyond_16_bits", "{\"php_port\": 65536}", std::nullopt},
                      AddressCase{"not_a_number", "{\"php_port\": \"80\"}", std::nullopt},
                      AddressCase{"cut_short", "{\"php_port\": ", std::nullopt},
                      AddressCase{"empty", "", std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

// Walks through the file's whole life: absent, written, read back, removed, and removed once more.
TEST(PortsFile, WrittenWithThisProcessThenRemoved) {
  test::TempDir root;
  EXPECT_FALSE(read_ports_file(root.path()));
  write_ports_file(root.path(), 49731, 49152);
  const auto text = read_ports_file(root.path());
  ASSERT_TRUE(text);
  // The caller passes only the ports; write_ports_file adds the number of the process that calls
  // it.
  EXPECT_EQ(*text, ports_file_text(49731, 49152, platform::current_pid()));
  EXPECT_EQ(layout::ports_file(root.path()).filename(), ".kestavion_ports");
  remove_ports_file(root.path());
  EXPECT_FALSE(std::filesystem::exists(layout::ports_file(root.path())));
  remove_ports_file(root.path());  // nothing there: no complaint
}

// An Install root whose tmp/ may hold the installation lock.
class InstanceProbeTest : public ::testing::Test {
 protected:
  // Writes the text directly because write_ports_file would put in this process's number, and the
  // tests need to name other processes.
  void write_ports(std::uint32_t pid) {
    test::write_text(layout::ports_file(root.path()), ports_file_text(49731, 49152, pid));
  }
  test::TempDir root;
};

TEST_F(InstanceProbeTest, NothingRunsAndAStalePortsFileSaysNothing) {
  // The process named here is alive, yet the probe must say that nothing runs: the lock was free,
  // and that outweighs the file. The ports are withheld too, so no caller connects to a stale
  // address.
  write_ports(platform::current_pid());
  const InstanceProbe p = probe_instance(root.path(), false);
  EXPECT_FALSE(p.running);
  EXPECT_FALSE(p.ports);
  EXPECT_FALSE(p.lock.held());
  EXPECT_FALSE(p.lock_failure);
  // Released at once: the installation can be taken.
  EXPECT_TRUE(take_installation_lock(root.path()));
}

TEST_F(InstanceProbeTest, KeepsTheLockWhenAskedSoNothingStartsMeanwhile) {
  InstanceProbe p = probe_instance(root.path(), true);
  EXPECT_FALSE(p.running);
  EXPECT_TRUE(p.lock.held());
  // The lock is refused even to the process that holds it, so a second attempt from this same test
  // behaves like one from another program.
  auto other = take_installation_lock(root.path());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, platform::InstanceLockError::held_elsewhere);
  // The probe of someone else now sees an instance.
  EXPECT_TRUE(probe_instance(root.path(), false).running);
  // The lock has to be given up first; while the probe holds it, the next attempt would fail as
  // the one above did.
  p.lock.release();
  EXPECT_TRUE(take_installation_lock(root.path()));
}

TEST_F(InstanceProbeTest, AHeldLockIsARunningInstanceWithOrWithoutItsPortsFile) {
  auto owner = take_installation_lock(root.path());
  ASSERT_TRUE(owner);
  EXPECT_TRUE(std::filesystem::exists(installation_lock_file(root.path()).parent_path()));

  // Asking to keep the lock cannot succeed when its owner still has it, so the probe comes back
  // without it. An instance that has not written its ports yet counts as running, with no ports to
  // report.
  InstanceProbe starting = probe_instance(root.path(), true);
  EXPECT_TRUE(starting.running);
  EXPECT_FALSE(starting.ports);
  EXPECT_FALSE(starting.lock.held());

  // Nothing here makes 4242 a live process. With the lock held the file is taken at its word, and
  // its process is not what decides.
  write_ports(4242);
  const InstanceProbe ready = probe_instance(root.path(), false);
  EXPECT_TRUE(ready.running);
  ASSERT_TRUE(ready.ports);
  EXPECT_EQ(ready.ports->php_port, 49731);
  EXPECT_EQ(ready.ports->pid, 4242u);
}

// With no lock to ask (tmp is not a folder), the Ports file's process decides:
// another live process is an instance; this process or an ended one is not.
TEST_F(InstanceProbeTest, WithoutALockThePortsFilesLiveProcessDecides) {
  if (platform::this_os() == platform::OsFamily::windows)
    GTEST_SKIP() << "the Windows lock is a named object, which needs no folder";
  // A plain file where the folder should be makes the lock impossible to create. That is reported
  // as unavailable, which the probe must keep apart from held_elsewhere, the sign of a running
  // instance.
  test::write_text(root / "tmp", "not a folder");
  auto child = spawn_hidden(KV_TEST_CHILD, {"sleep:20000"});
  ASSERT_TRUE(child) << child.error();
  // Kept in a variable because the number is needed again after the child has ended.
  const std::uint32_t live = child->pid();

  write_ports(live);
  const InstanceProbe other = probe_instance(root.path(), true);
  EXPECT_TRUE(other.running);
  ASSERT_TRUE(other.lock_failure);
  EXPECT_EQ(other.lock_failure->kind, platform::InstanceLockError::unavailable);
  EXPECT_FALSE(other.lock.held());
  ASSERT_TRUE(other.ports);
  EXPECT_EQ(other.ports->pid, live);

  write_ports(platform::current_pid());
  EXPECT_FALSE(probe_instance(root.path(), false).running);

  (void)child->kill();
  (void)child->wait();
  // The child has been waited for by now. On POSIX a killed child keeps its process number until
  // then, and could still look alive to the probe.
  write_ports(live);
  const InstanceProbe ended = probe_instance(root.path(), false);
  EXPECT_FALSE(ended.running);
  EXPECT_FALSE(ended.ports);
}

}  // namespace
}  // namespace kv
