// The recycle bin store with local items: moves, both stacks, protected paths,
// the 30-day clean-up, the metadata file (read back with Python's
// "cryptography"), an unreadable metadata file, restores that must not merge.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>

#include "common/timing.h"
#include "recycle_bin/recycle_bin_manager.h"
#include "storage/atomic_file.h"
#include "storage/crypto_manager.h"
#include "support/process.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Runs RecycleBinManager on real files in temporary directories: deletions move items into a bin
// directory, restores move them back, and an encrypted metadata file records where each came from.
// The Bin fixture supplies the directories, the key and a clock set by hand, so ids and ages are
// predictable. A deletion puts its id on the undo stack, restore_last feeds the redo stack, and
// redo_last deletes the item again. Several tests build another manager over the same directory to
// see what it loads from disk.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Returns the file's bytes unchanged. A file that cannot be opened gives an empty string, so a
// match with non-empty text also proves that the file exists.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The member order matters: crypto and bin_dir are built from home, and bin from both of them.
// Destruction runs in reverse, so the manager goes before the directories it works in. The manager
// is also built before SetUp installs the test clock.
struct Bin : ::testing::Test {
    testsupport::TempHome home;
    testsupport::TempDir place{"tovarin-bin-items"};
    CryptoManager crypto{home.path()};
    fs::path bin_dir = home.path() / "bin";
    std::unique_ptr<RecycleBinManager> bin = std::make_unique<RecycleBinManager>(crypto, bin_dir);
    // The fraction .25 is exact in binary, so the time survives the JSON round trip and prints as
    // 1718031245.25. Ids carry the whole seconds only.
    double clock = 1718031245.25;
    void SetUp() override {
        set_clock([this] { return clock; });
    }
    // The installed clock captures this, so it has to be taken out before the fixture is
    // destroyed.
    void TearDown() override { set_clock({}); }
    fs::path item(const std::string& name) const { return place.path() / name; }
    // Decrypts the file on disk, so a test sees what was really saved and not what the manager
    // holds in memory.
    json metadata() const {
        return json::parse(crypto.decrypt(slurp(bin->metadata_path())));
    }
};

}  // namespace

TEST_F(Bin, StackTable) {
    write(item("A.txt"), "a");
    write(item("B/inner/b.txt"), "b");
    EXPECT_EQ(bin->restore_last({}), "Nothing to undo.");
    EXPECT_EQ(bin->redo_last({}), "Nothing to redo.");

    auto a = bin->add_to_bin(item("A.txt").string(), "File", false, 0);
    ASSERT_FALSE(a.error) << *a.error;
    // An id is the deletion time in whole seconds, an underscore and the item's own name.
    EXPECT_EQ(*a.action_id, "1718031245_A.txt");
    clock += 1;
    auto b = bin->add_to_bin(item("B").string(), "Folder", false, 0);
    ASSERT_FALSE(b.error) << *b.error;
    EXPECT_FALSE(fs::exists(item("A.txt")));
    EXPECT_FALSE(fs::exists(item("B")));
    // A folder is one entry: its tree lies unchanged below the directory named by the id.
    EXPECT_EQ(slurp(bin_dir / *b.action_id / "inner/b.txt"), "b");
    EXPECT_EQ(bin->undo_stack(), (std::vector<std::string>{*a.action_id, *b.action_id}));

    // Undo twice: B first, then A.
    EXPECT_EQ(bin->restore_last({}), "Successfully restored B.");
    EXPECT_EQ(slurp(item("B/inner/b.txt")), "b");
    EXPECT_FALSE(fs::exists(item("A.txt")));
    EXPECT_EQ(bin->restore_last({}), "Successfully restored A.txt.");
    EXPECT_EQ(slurp(item("A.txt")), "a");
    EXPECT_TRUE(bin->undo_stack().empty());
    ASSERT_EQ(bin->redo_stack().size(), 2u);
    // A restore also removes the entry from the metadata; the item is then known to the redo stack
    // only.
    EXPECT_TRUE(bin->get_all_items().empty());
    EXPECT_EQ(bin->restore_last({}), "Nothing to undo.");

    // Redo twice: A again, then B; each a new entry on the undo stack.
    clock += 1;
    // The redo stack is last in, first out as well: A was restored last, so it is deleted again
    // first.
    EXPECT_EQ(bin->redo_last({}), "Successfully re-deleted A.txt.");
    EXPECT_FALSE(fs::exists(item("A.txt")));
    EXPECT_TRUE(fs::exists(item("B")));
    EXPECT_EQ(bin->redo_stack().size(), 1u);
    EXPECT_EQ(bin->redo_last({}), "Successfully re-deleted B.");
    EXPECT_FALSE(fs::exists(item("B")));
    EXPECT_EQ(bin->undo_stack().size(), 2u);
    EXPECT_EQ(bin->redo_last({}), "Nothing to redo.");

    // A new deletion after an undo clears the redo stack.
    EXPECT_EQ(bin->restore_last({}), "Successfully restored B.");
    EXPECT_EQ(bin->redo_stack().size(), 1u);
    write(item("C"), "c");
    ASSERT_FALSE(bin->add_to_bin(item("C").string(), "File", false, 0).error);
    EXPECT_EQ(bin->redo_last({}), "Nothing to redo.");

    // Permanent deletion takes the id off the undo stack wherever it stands.
    const std::vector<std::string> undo = bin->undo_stack();
    ASSERT_EQ(undo.size(), 2u);  // A (second entry), C
    EXPECT_EQ(bin->permanently_delete(undo[1]), "Successfully permanently deleted C.");
    EXPECT_FALSE(fs::exists(bin_dir / undo[1]));
    EXPECT_EQ(bin->undo_stack(), std::vector<std::string>{undo[0]});
    EXPECT_EQ(bin->restore_last({}), "Successfully restored A.txt.");
    // Unknown ids are answered with a message, not an exception, and the two calls word it
    // differently.
    EXPECT_EQ(bin->permanently_delete("nope"), "Item not found in metadata.");
    EXPECT_EQ(bin->restore_item("nope", {}), "Metadata not found for this item.");
}

// The clock stands still between the two deletions, so time and name alone would give both items
// the id 1718031245_r.txt. The second must get another id, or its file would collide with the
// first in the bin.
TEST_F(Bin, SameNameSameSecondGetsDistinctEntries) {
    write(item("one/r.txt"), "1");
    write(item("two/r.txt"), "2");
    auto a = bin->add_to_bin(item("one/r.txt").string(), "File", false, 0);
    auto b = bin->add_to_bin(item("two/r.txt").string(), "File", false, 0);
    ASSERT_TRUE(a.action_id && b.action_id);
    EXPECT_NE(*a.action_id, *b.action_id);
    EXPECT_EQ(slurp(bin_dir / *a.action_id), "1");
    EXPECT_EQ(slurp(bin_dir / *b.action_id), "2");
    EXPECT_EQ(bin->restore_item(*a.action_id, {}), "Successfully restored r.txt.");
    EXPECT_EQ(bin->restore_item(*b.action_id, {}), "Successfully restored r.txt.");
    EXPECT_EQ(slurp(item("one/r.txt")), "1");
    EXPECT_EQ(slurp(item("two/r.txt")), "2");
}

// The source does not exist, so the move fails. No metadata entry, undo id or stored bytes may
// remain, or a later undo would pick an item that was never moved.
TEST_F(Bin, FailedMoveLeavesNothingBehind) {
    auto r = bin->add_to_bin(item("missing").string(), "File", false, 0);
    EXPECT_FALSE(r.action_id);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(bin->get_all_items().empty());
    EXPECT_TRUE(bin->undo_stack().empty());
    EXPECT_EQ(bin->get_storage_usage(), 0u);
}

TEST_F(Bin, ProtectedPaths) {
    // The table pins three traits of the check: case is ignored (/ETC/hosts), a protected name
    // matches as leading text, so /variable/x is refused like /var, and it counts only at the
    // front, so /tmp/etc passes.
    struct Case {
        const char* path;
        bool safe;
    } cases[] = {{"/etc/passwd", false}, {"/ETC/hosts", false}, {"/Usr/lib", false},
                 {"/variable/x", false}, {"/var", false},       {"/boot/", false},
                 {"/bin/../etc", false}, {"/home/u/x", true},   {"/tmp/etc", true},
                 {"/optvar", true}};
    for (const Case& c : cases) {
        EXPECT_EQ(RecycleBinManager::is_safe_local_path(c.path), c.safe) << c.path;
        if (!c.safe) {
            // add_to_bin has to apply the same rule by itself, before it moves or records
            // anything.
            auto r = bin->add_to_bin(c.path, "File", false, 0);
            // value_or turns a missing error into a plain mismatch instead of reading an empty
            // optional.
            EXPECT_EQ(r.error.value_or(""), "Operation on protected system path is not allowed.")
                << c.path;
            EXPECT_FALSE(r.action_id);
        }
    }
    EXPECT_TRUE(bin->get_all_items().empty());
    EXPECT_TRUE(fs::exists("/etc/passwd"));
}

TEST_F(Bin, ThirtyDayEdge) {
    write(item("old"), "o");
    write(item("edge"), "e");
    write(item("new"), "n");
    const double now = clock;
    // Three ages around the limit: half a second past it, exactly on it, and ten seconds old. Only
    // an entry older than the limit goes; one of exactly that age stays.
    clock = now - RecycleBinManager::RETENTION_SECONDS - 0.5;
    auto old_ = bin->add_to_bin(item("old").string(), "File", false, 0);
    clock = now - RecycleBinManager::RETENTION_SECONDS;
    auto edge = bin->add_to_bin(item("edge").string(), "File", false, 0);
    clock = now - 10;
    auto fresh = bin->add_to_bin(item("new").string(), "File", false, 0);
    ASSERT_TRUE(old_.action_id && edge.action_id && fresh.action_id);
    clock = now;
    // A second manager on the same directory has to load the entries from disk, so the clean-up
    // works on the stored deletion times.
    RecycleBinManager again(crypto, bin_dir);
    again.cleanup_old_files();
    auto items = again.get_all_items();
    EXPECT_EQ(items.size(), 2u);
    EXPECT_FALSE(items.count(*old_.action_id));
    EXPECT_TRUE(items.count(*edge.action_id));
    EXPECT_FALSE(fs::exists(bin_dir / *old_.action_id));
    EXPECT_TRUE(fs::exists(bin_dir / *edge.action_id));
    // Nothing old enough: nothing written.
    const auto before = fs::last_write_time(again.metadata_path());
    const std::string bytes = slurp(again.metadata_path());
    again.cleanup_old_files();
    EXPECT_EQ(slurp(again.metadata_path()), bytes);
    // The unchanged modification time shows that the file was not even rewritten with the same
    // content.
    EXPECT_EQ(fs::last_write_time(again.metadata_path()), before);
}

TEST_F(Bin, StorageUsageCountsEntriesOnly) {
    write(item("f"), std::string(1000, 'x'));
    write(item("d/a"), std::string(300, 'y'));
    write(item("d/b/c"), std::string(20, 'z'));
    ASSERT_TRUE(bin->add_to_bin(item("f").string(), "File", false, 0).action_id);
    ASSERT_TRUE(bin->add_to_bin(item("d").string(), "Folder", false, 0).action_id);
    fs::create_symlink("/etc/passwd", bin_dir / "link");
    // 1000 + 300 + 20 bytes, with the folder counted through its subfolder. The metadata file and
    // the link placed there by hand add nothing.
    EXPECT_EQ(bin->get_storage_usage(), 1320u);
}

TEST_F(Bin, RestoreNeverMergesOrReplaces) {
    write(item("d/x"), "old");
    auto a = bin->add_to_bin(item("d").string(), "Folder", false, 0);
    ASSERT_TRUE(a.action_id);
    // This creates folder d anew at the original place, so the restore finds its target taken.
    write(item("d/y"), "new");
    const std::string msg = bin->restore_last({});
    // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
    EXPECT_EQ(msg.rfind("Failed to restore: ", 0), 0u) << msg;
    EXPECT_NE(msg.find("already stands"), std::string::npos) << msg;
    // The old file must not turn up beside the new one: an occupied target stops the whole
    // restore, even where no file names clash.
    EXPECT_FALSE(fs::exists(item("d/x")));
    EXPECT_EQ(slurp(item("d/y")), "new");
    EXPECT_EQ(bin->undo_stack(), std::vector<std::string>{*a.action_id});  // pushed back
    EXPECT_EQ(bin->get_all_items().size(), 1u);
    // A missing parent is made.
    fs::remove_all(place.path());
    // With the whole place directory gone, nothing blocks the target any more, and the entry that
    // stayed on the undo stack can be used again.
    EXPECT_EQ(bin->restore_last({}), "Successfully restored d.");
    EXPECT_EQ(slurp(item("d/x")), "old");
}

TEST_F(Bin, MetadataReadByPythonCryptography) {
    // The name holds a two-byte UTF-8 letter, a space and quotation marks, so the JSON escaping is
    // tested along with the encryption.
    write(item("r\xc3\xa9port \"q\".txt"), "x");
    ASSERT_TRUE(bin->add_to_bin(item("r\xc3\xa9port \"q\".txt").string(), "File", false, 7)
                    .action_id);
    testsupport::TempDir work;
    const std::string python = testsupport::require_program("/usr/bin/python3");
    // The script fixes the file format from outside: URL-safe base64 around a 12-byte nonce
    // followed by the AES-GCM ciphertext, with the raw key in its own file. It also demands the
    // exact json.dumps layout and the order of the six fields, so a change in either breaks this
    // test.
    write(work.path() / "read.py", R"PY(
import base64, json, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = open(sys.argv[1], "rb").read()
raw = base64.urlsafe_b64decode(open(sys.argv[2], "rb").read())
text = AESGCM(key).decrypt(raw[:12], raw[12:], None).decode("utf-8")
doc = json.loads(text)
assert json.dumps(doc, indent=4, ensure_ascii=True) == text, "not json.dumps form"
for k, v in doc.items():
    assert list(v.keys()) == ["bin_name", "original_path", "deleted_at", "is_remote",
                              "session_id", "item_type"], list(v.keys())
    print(k, v["original_path"], v["deleted_at"], v["is_remote"], v["session_id"], v["item_type"])
)PY");
    std::string out;
    // Error output is merged into out, so a Python traceback appears in the failure message.
    ASSERT_EQ(testsupport::run_command(python + " " + (work.path() / "read.py").string() + " " +
                                           crypto.key_path().string() + " " +
                                           bin->metadata_path().string() + " 2>&1",
                                       &out),
              0)
        << out;
    // The session id 7 is stored even though the item is local, and Python prints the false flag
    // as "False".
    EXPECT_EQ(out, "1718031245_r\xc3\xa9port \"q\".txt " + item("r\xc3\xa9port \"q\".txt").string() +
                       " 1718031245.25 False 7 File\n");
}

TEST_F(Bin, UnreadableMetadataIsSetAsideNotReplaced) {
    write(item("a"), "a");
    ASSERT_TRUE(bin->add_to_bin(item("a").string(), "File", false, 0).action_id);
    // The manager is dropped before the file is spoiled, so the damage is met by a fresh load in
    // the next constructor.
    bin.reset();
    write(bin_dir / "metadata.enc", "not an envelope");
    testing::internal::CaptureStdout();
    bin = std::make_unique<RecycleBinManager>(crypto, bin_dir);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("Warning: Could not load recycle bin metadata. It might be corrupt."),
              std::string::npos);
    EXPECT_TRUE(bin->get_all_items().empty());
    write(item("b"), "b");
    // This deletion makes the manager save again. The damaged file must survive that under its new
    // name, with its bytes untouched.
    ASSERT_TRUE(bin->add_to_bin(item("b").string(), "File", false, 0).action_id);
    int set_aside = 0;
    for (const auto& e : fs::directory_iterator(bin_dir))
        if (e.path().filename().string().rfind("metadata.enc.unreadable-", 0) == 0) {
            ++set_aside;
            EXPECT_EQ(slurp(e.path()), "not an envelope");
        }
    EXPECT_EQ(set_aside, 1);
    // The new metadata file starts from nothing: it holds b, while a is no longer listed.
    EXPECT_EQ(metadata().size(), 1u);
}

TEST_F(Bin, EmptyMetadataFileIsAnEmptyBin) {
    bin.reset();
    write(bin_dir / "metadata.enc", "");
    testing::internal::CaptureStdout();
    bin = std::make_unique<RecycleBinManager>(crypto, bin_dir);
    // A file of zero length counts as an empty bin, not as a damaged one, so no warning may be
    // printed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(bin->get_all_items().empty());
}

TEST_F(Bin, EntriesOfOlderFilesAreRead) {
    bin.reset();
    json doc;
    doc["1_a"] = {{"bin_name", "1_a"}, {"original_path", "/r/a"}, {"deleted_at", 1.5},
                  {"is_remote", true},  {"session_id", 4},          {"item_type", "File"}};
    // This entry has no item_type and a whole number as its time; it must load all the same, with
    // "File" as the type. Neither entry names a host, which has to load as empty.
    doc["2_b"] = {{"bin_name", "2_b"}, {"original_path", "/r/b"}, {"deleted_at", 2},
                  {"is_remote", false}, {"session_id", 1}};
    write(bin_dir / "metadata.enc", crypto.encrypt(doc.dump(4)));
    write(bin_dir / "1_a", "a");
    bin = std::make_unique<RecycleBinManager>(crypto, bin_dir);
    auto items = bin->get_all_items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items["2_b"]->item_type, "File");
    EXPECT_TRUE(items["1_a"]->host.empty());
    // The entry is remote and belongs to session 4, but the call passes no session, so the restore
    // ends with a message.
    EXPECT_EQ(bin->restore_item("1_a", {}), "Session 4 not active or not an SSH session.");
}

TEST_F(Bin, UncreatableBinRefusesDeletions) {
    write(home.path() / "plainfile", "x");
    // The parent is a regular file, so the directory cannot be created, whatever rights the test
    // runs with.
    RecycleBinManager broken(crypto, home.path() / "plainfile" / "bin");
    EXPECT_FALSE(broken.usable());
    write(item("a"), "a");
    auto r = broken.add_to_bin(item("a").string(), "File", false, 0);
    EXPECT_FALSE(r.action_id);
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->find("could not be created"), std::string::npos) << *r.error;
    // A refused deletion must leave the item where it was.
    EXPECT_TRUE(fs::exists(item("a")));
}

TEST(BinPlace, BesideTheProgramWhenWritableElseHome) {
    testsupport::TempDir prog, home;
    EXPECT_EQ(RecycleBinManager::default_bin_path(prog.path(), home.path()),
              prog.path() / ".tovarin_recycle_bin");
    // A program directory that does not exist, or an empty path as in the next check, leads to the
    // home directory.
    EXPECT_EQ(RecycleBinManager::default_bin_path(prog.path() / "missing", home.path()),
              home.path() / ".tovarin_recycle_bin");
    EXPECT_EQ(RecycleBinManager::default_bin_path("", home.path()),
              home.path() / ".tovarin_recycle_bin");
}

TEST_F(Bin, MoveAcrossFileSystemsIsACopyThenARemoval) {
    // /dev/shm is a tmpfs here, the items lie on the disk: rename cannot work.
    char tmpl[] = "/dev/shm/tovarin-bin-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path other(tmpl);
    struct Cleanup {
        fs::path p;
        // Runs on an early return from an ASSERT too, so nothing stays behind in /dev/shm. The
        // error code overload keeps the destructor from throwing on a failed removal.
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } cleanup{other};
    struct stat a {}, b {};
    ASSERT_EQ(::stat(other.c_str(), &a), 0);
    ASSERT_EQ(::stat(place.path().c_str(), &b), 0);
    // If both places were on one device, a plain rename would do and the copy path would go
    // untested.
    ASSERT_NE(a.st_dev, b.st_dev) << "needs two file systems";
    RecycleBinManager far(crypto, other / "bin");
    write(item("tree/x/y.txt"), "y");
    // 70000 bytes are more than 64 KiB, so a copy through a buffer of that size needs more than
    // one round.
    write(item("tree/z"), std::string(70000, 'z'));
    // The target is relative and lies inside the tree. The link has to be copied as a link with
    // its text unchanged, not followed.
    fs::create_symlink("x/y.txt", item("tree/link"));
    auto r = far.add_to_bin(item("tree").string(), "Folder", false, 0);
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_FALSE(fs::exists(item("tree")));
    EXPECT_EQ(slurp(other / "bin" / *r.action_id / "x/y.txt"), "y");
    EXPECT_TRUE(fs::is_symlink(other / "bin" / *r.action_id / "link"));
    EXPECT_EQ(far.restore_last({}), "Successfully restored tree.");
    EXPECT_EQ(slurp(item("tree/x/y.txt")), "y");
    EXPECT_EQ(fs::file_size(item("tree/z")), 70000u);
    EXPECT_EQ(fs::read_symlink(item("tree/link")), "x/y.txt");
    // The way back crosses file systems too, so the copy in the bin has to be removed after the
    // restore.
    EXPECT_FALSE(fs::exists(other / "bin" / *r.action_id));
}
