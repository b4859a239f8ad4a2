// "Connect via" through the stores that keep SSH records: the saved
// connections and the restore record keep the two extra keys, and every key
// they held before exactly as it was; files written before read as direct.
#include <gtest/gtest.h>

#include "core/connect_via.h"
#include "storage/credentials_manager.h"
#include "storage/crypto_manager.h"
#include "storage/session_state_manager.h"
#include "support/temp_home.h"

namespace {

using connect_via::Via;

// Builds an SSH record with a numeric port, a key file login and a key the store has no special
// name for, so that a store which drops, renames or retypes a field fails the whole-record
// comparison.
ConnectionDetails record(const std::string& label) {
    ConnectionDetails d = ConnectionDetails::object();
    d["label"] = label;
    d["protocol"] = "SSH";
    d["host"] = "198.18.3.4";
    d["user"] = "ops";
    d["port"] = 2200;
    d["method"] = "key";
    d["key_path"] = "/home/ops/.ssh/id_ed25519";
    d["key_passphrase"] = "hush";
    d["kept_unknown"] = 7;
    return d;
}

struct Stores : testing::Test {
    testsupport::TempHome home;
    // Members are built from top to bottom: home has to be in place before crypto looks for its
    // key file, and crypto before the two managers that take it.
    CryptoManager crypto;
    CredentialsManager creds{crypto};
    SessionStateManager state{crypto};

    // Order matters here, because the tests pick records by index: 0 has no via written into it, 1
    // goes through a saved label and 2 through an address of its own.
    static std::vector<ConnectionDetails> cases() {
        Via saved;
        saved.kind = Via::Kind::saved;
        saved.saved_label = "Bastion";
        Via address;
        address.kind = Via::Kind::address;
        address.address = {"edge", "fd00::7", 2022};
        return {record("direct"), connect_via::with_via(record("saved"), saved),
                connect_via::with_via(record("address"), address)};
    }
};

TEST_F(Stores, SavedConnectionsKeepTheViaFieldsAndEverythingElse) {
    const auto entries = cases();
    SavedConnections store;
    store["Fleet"] = entries;
    creds.save_credentials(store);
    const auto loaded = creds.load_credentials();
    // A fatal check, so the indexing below is reached only when the three records are known to be
    // there.
    ASSERT_EQ(loaded.at("Fleet"), entries);
    EXPECT_EQ(connect_via::read(loaded.at("Fleet")[0])->kind, Via::Kind::direct);
    EXPECT_EQ(connect_via::read(loaded.at("Fleet")[1])->saved_label, "Bastion");
    EXPECT_EQ(connect_via::read(loaded.at("Fleet")[2])->address.host, "fd00::7");
}

TEST_F(Stores, RestoreRecordsKeepTheViaFieldsAndEverythingElse) {
    const auto records = cases();
    state.save_sessions(records);
    const auto loaded = state.load_sessions();
    ASSERT_EQ(loaded, records);
    // The port comes back as the number 2022, read from the third record.
    EXPECT_EQ(connect_via::read(loaded[2])->address.port, 2022);
}

}  // namespace
