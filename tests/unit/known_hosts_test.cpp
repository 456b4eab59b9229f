/*
 * Checks KnownHosts. ensure_exists must create the store, including its missing logfiles
 * directory, as an empty file readable and writable only by its owner. Eight threads then call add
 * at once, and every host line must land exactly once, with no temporary file left behind. A final
 * add whose callback returns true must leave the file unchanged.
 */
#include "deliver/known_hosts.h"

#include <gtest/gtest.h>

#include <thread>

#include "fakes/temp_dir.h"

namespace hk::deliver {
namespace {

TEST(KnownHostsTest, ConcurrentNewHostsAllKeptAndStoreCreatedPrivate) {
    test::TempDir dir;
    KnownHosts store(dir / "logfiles/known_hosts");
    store.ensure_exists();
    ASSERT_TRUE(std::filesystem::exists(dir / "logfiles/known_hosts"));
    EXPECT_EQ(dir.read("logfiles/known_hosts"), "");
    // Masking with perms::all drops everything but the permission bits, which must equal exactly
    // owner read and write.
    EXPECT_EQ(std::filesystem::status(dir / "logfiles/known_hosts").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    dir.write("logfiles/known_hosts", "old.example ssh-ed25519 AAAA");  // no line end
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&store, i] {
            store.add("host" + std::to_string(i) + " ssh-ed25519 KEY" + std::to_string(i) + "\n",
                      [] { return false; });
        });
    }
    for (auto& t : threads) t.join();
    std::string content = dir.read("logfiles/known_hosts");
    EXPECT_TRUE(content.starts_with("old.example ssh-ed25519 AAAA\n"));
    for (int i = 0; i < 8; ++i) {
        EXPECT_NE(content.find("host" + std::to_string(i) + " ssh-ed25519 KEY" + std::to_string(i) +
                               "\n"),
                  std::string::npos);
    }
    // Nine newlines means one completing the old line plus one for each of the eight hosts, so no
    // line was lost or written twice by the concurrent adds.
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 9);
    EXPECT_FALSE(std::filesystem::exists(dir / "logfiles/known_hosts.tmp"));

    // A host stored by another connection meanwhile is not added twice.
    store.add("host0 ssh-ed25519 OTHER\n", [] { return true; });
    EXPECT_EQ(dir.read("logfiles/known_hosts"), content);
}

}  // namespace
}  // namespace hk::deliver
