// A working session with cadaver and curl against a fresh server: folders,
// upload and download with byte comparison, copy, move, a rename to a name
// with spaces and non-ASCII letters, locks held by each client, deletion.
// Each step is checked on the disk folders behind the share.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "tests/e2e/harness.h"
#include "tests/interop/clients.h"

namespace interop {
namespace {

namespace fs = std::filesystem;

// Bytes of every value, CR LF and NUL included, in an order that no
// off-by-one or text-mode translation leaves intact.
std::string Payload(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; i++) {
    // Unsigned arithmetic wraps at 32 bits, so a seed gives the same bytes on every run. The top
    // byte is taken because the low bits of such a generator repeat after short cycles. Seed 1
    // becomes 1015568748, whose top byte is 60, so the first character is '<'.
    seed = seed * 1664525u + 1013904223u;
    s[i] = char(seed >> 24);
  }
  return s;
}

// Asks for an exclusive write lock, the only kind the server grants.
const char kLockBody[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
    "<D:locktype><D:write/></D:locktype><D:owner>curl</D:owner></D:lockinfo>";

// Gives each test its own server on new folders, along with helpers that name one file in two
// ways: Web and Mod give its place on the disk, Url its address on the share. Tests act through a
// client and then check the disk, so a wrong reply and a wrong effect are caught separately.
class ClientSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing client is a failure, not a skip; a fatal one here also keeps the test body from
    // running with server_ still null.
    ASSERT_TRUE(Installed("cadaver")) << "cadaver is not installed; run scripts/install-deps";
    ASSERT_TRUE(Installed("curl")) << "curl is not installed; run scripts/install-deps";
    dir_.Mkdir("web");
    dir_.Mkdir("mod");
    dir_.Mkdir("config");
    server_ = std::make_unique<e2e::Server>(dir_.path());
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }

  // The disk path behind a share path below /disk/test/ (web) or /disk/test2/ (mod).
  std::string Web(std::string_view rel) const { return dir_.path() + "/web/" + std::string(rel); }
  std::string Mod(std::string_view rel) const { return dir_.path() + "/mod/" + std::string(rel); }
  // Takes the plain, unencoded path. Only that part is encoded, as base_ already is a valid URL
  // start.
  std::string Url(std::string_view sharePath) const { return base_ + EncodePath(sharePath); }

  // Runs cadaver in /disk/test/ and expects its commands to report success
  // (cadaver says "failed:" for each refused one, and exits 0 regardless).
  std::string CadaverOk(std::string_view commands) {
    std::string out = Cadaver(base_ + "/disk/test/", commands);
    // Looking for "failed" alone would let a run pass in which cadaver printed nothing of use.
    // These checks cannot be ASSERTs, since the function returns a value.
    EXPECT_NE(out.find("succeeded"), std::string::npos) << out;
    EXPECT_EQ(out.find("failed"), std::string::npos) << out;
    return out;
  }

  e2e::TempDir dir_;    // the server's folder: web/, mod/, config/
  e2e::TempDir local_;  // the clients' own files
  // Declared after dir_, so it is destroyed before the folders it serves.
  std::unique_ptr<e2e::Server> server_;
  std::string base_;
};

// The blocks are one story and depend on their order: work/data.bin stays until the end, while its
// copy is moved, renamed to odd, locked and overwritten in turn.
TEST_F(ClientSession, CadaverAndCurlWorkOnTheSameShare) {
  // Sizes and seeds all differ, so content left by an earlier step cannot pass for that of a later
  // one. The first is 307207 bytes, no multiple of a round block size.
  const std::string payload = Payload(300 * 1024 + 7, 1), second = Payload(70 * 1024, 2),
                    third = Payload(5000, 3);
  const std::string up = local_.Write("payload.bin", payload);
  const std::string up2 = local_.Write("second.bin", second);
  const std::string up3 = local_.Write("third.bin", third);
  const std::string odd = "naïve café.txt";

  {
    SCOPED_TRACE("cadaver: mkcol and put");
    // Every call is a new cadaver session that starts in /disk/test/, so later blocks have to
    // repeat "cd work".
    std::string out = CadaverOk("mkcol work\ncd work\nput " + up + " data.bin\n");
    EXPECT_NE(out.find("Creating `work': succeeded."), std::string::npos) << out;
    EXPECT_TRUE(fs::is_directory(Web("work")));
    EXPECT_EQ(ReadBytes(Web("work/data.bin")), payload);
  }
  {
    SCOPED_TRACE("cadaver: get gives back the same bytes");
    std::string back = local_.path() + "/back.bin";
    CadaverOk("cd work\nget data.bin " + back + "\n");
    EXPECT_EQ(ReadBytes(back), payload);
  }
  {
    SCOPED_TRACE("cadaver: copy, then move into a new folder");
    CadaverOk("cd work\ncopy data.bin copy.bin\n");
    EXPECT_EQ(ReadBytes(Web("work/copy.bin")), payload);
    EXPECT_EQ(ReadBytes(Web("work/data.bin")), payload);
    CadaverOk("cd work\nmkcol sub\nmove copy.bin sub/moved.bin\n");
    EXPECT_FALSE(fs::exists(Web("work/copy.bin")));
    EXPECT_EQ(ReadBytes(Web("work/sub/moved.bin")), payload);
  }
  {
    SCOPED_TRACE("cadaver: rename to a name with spaces and non-ASCII letters");
    std::string out = CadaverOk("cd work\nmove sub/moved.bin \"" + odd + "\"\nls\n");
    EXPECT_FALSE(fs::exists(Web("work/sub/moved.bin")));
    EXPECT_EQ(ReadBytes(Web("work/" + odd)), payload);
    // The spaces on both sides pin the whole name: one listed in encoded form or cut short would
    // not match.
    EXPECT_NE(out.find("        " + odd + " "), std::string::npos) << out;
  }

  // cadaver locks the file, writes through its lock and leaves without
  // unlocking: the lock stays in force for everyone else.
  std::string token;
  {
    SCOPED_TRACE("cadaver: lock, put as the lock owner, showlocks");
    // Lock and put share one session, because cadaver knows the token only while it runs;
    // showlocks prints it for curl to use later.
    std::string out =
        CadaverOk("cd work\nlock \"" + odd + "\"\nput " + up2 + " \"" + odd + "\"\nshowlocks\n");
    EXPECT_NE(out.find("Locking `" + odd + "': succeeded."), std::string::npos) << out;
    EXPECT_EQ(ReadBytes(Web("work/" + odd)), second);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Lock token <([0-9]+)>"))) << out;
    // Copied out, since m only points into out, which ends with this block. The group leaves out
    // the angle brackets, which the curl headers add themselves.
    token = m[1];
  }
  const std::string locked = Url("/disk/test/work/" + odd);
  {
    SCOPED_TRACE("curl: a write without the token is refused");
    CurlReply put = Curl({"-X", "PUT", "--data-binary", "@" + up3, locked});
    EXPECT_EQ(put.status, 423) << put.error;
    CurlReply del = Curl({"-X", "DELETE", locked});
    EXPECT_EQ(del.status, 423) << del.error;
    // Both refusals must have left the file alone, not merely answered 423.
    EXPECT_EQ(ReadBytes(Web("work/" + odd)), second);
  }
  {
    SCOPED_TRACE("curl: a write that names cadaver's lock goes through");
    CurlReply put =
        Curl({"-X", "PUT", "-H", "If: (<" + token + ">)", "--data-binary", "@" + up3, locked});
    // The server answers 201 for a replaced file too. The new content is 5000 bytes against 71680
    // before, so a tail left from the old file would show.
    EXPECT_EQ(put.status, 201) << put.error;
    EXPECT_EQ(ReadBytes(Web("work/" + odd)), third);
  }
  {
    SCOPED_TRACE("curl: unlock cadaver's lock, then write freely");
    CurlReply unlock = Curl({"-X", "UNLOCK", "-H", "Lock-Token: <" + token + ">", locked});
    EXPECT_EQ(unlock.status, 204) << unlock.error;
    CurlReply again = Curl({"-X", "UNLOCK", "-H", "Lock-Token: <" + token + ">", locked});
    // The first UNLOCK used the token up, so it no longer names a lock here.
    EXPECT_EQ(again.status, 409) << again.error;
    CurlReply put = Curl({"-X", "PUT", "--data-binary", "@" + up, locked});
    EXPECT_EQ(put.status, 201) << put.error;
    EXPECT_EQ(ReadBytes(Web("work/" + odd)), payload);
    CurlReply get = Curl({locked});
    EXPECT_EQ(get.status, 200) << get.error;
    // Not EXPECT_EQ, which would print the binary content on a mismatch.
    EXPECT_TRUE(get.body == payload) << "GET gave " << get.body.size() << " bytes";
  }

  {
    SCOPED_TRACE("curl: mkcol, put, get");
    CurlReply mk = Curl({"-X", "MKCOL", Url("/disk/test/curl/")});
    EXPECT_EQ(mk.status, 201) << mk.error;
    EXPECT_TRUE(fs::is_directory(Web("curl")));
    CurlReply put = Curl({"-X", "PUT", "--data-binary", "@" + up2, Url("/disk/test/curl/a.bin")});
    EXPECT_EQ(put.status, 201) << put.error;
    EXPECT_NE(put.Header("ETag"), "");
    EXPECT_EQ(ReadBytes(Web("curl/a.bin")), second);
    CurlReply get = Curl({Url("/disk/test/curl/a.bin")});
    EXPECT_EQ(get.status, 200) << get.error;
    EXPECT_TRUE(get.body == second) << "GET gave " << get.body.size() << " bytes";
  }
  {
    SCOPED_TRACE("curl: copy to the other root folder, refused overwrite, move back renamed");
    CurlReply copy = Curl({"-X", "COPY", "-H", "Destination: " + Url("/disk/test2/copied.bin"),
                           Url("/disk/test/curl/a.bin")});
    EXPECT_EQ(copy.status, 201) << copy.error;
    EXPECT_EQ(ReadBytes(Mod("copied.bin")), second);
    EXPECT_EQ(ReadBytes(Web("curl/a.bin")), second);

    // The source now holds payload and the destination second, so an overwrite despite the 412
    // would be seen on the disk.
    CurlReply keep = Curl({"-X", "COPY", "-H", "Destination: " + Url("/disk/test2/copied.bin"),
                           "-H", "Overwrite: F", locked});
    EXPECT_EQ(keep.status, 412) << keep.error;
    EXPECT_EQ(ReadBytes(Mod("copied.bin")), second);

    const std::string renamed = "/disk/test/curl/" + odd + " 2";
    CurlReply move =
        Curl({"-X", "MOVE", "-H", "Destination: " + Url(renamed), Url("/disk/test2/copied.bin")});
    EXPECT_EQ(move.status, 201) << move.error;
    EXPECT_FALSE(fs::exists(Mod("copied.bin")));
    EXPECT_EQ(ReadBytes(Web("curl/" + odd + " 2")), second);
  }
  {
    SCOPED_TRACE("curl: a depth-infinity lock on a folder guards its members");
    const std::string folder = Url("/disk/test/curl/");
    // No Depth header is sent; for LOCK, WebDAV then takes infinity, which is what makes the lock
    // cover members.
    CurlReply lock = Curl({"-X", "LOCK", "-H", "Content-Type: application/xml; charset=utf-8", "-H",
                           "Timeout: Second-600", "--data-binary", kLockBody, folder});
    EXPECT_EQ(lock.status, 200) << lock.error;
    std::string header = lock.Header("Lock-Token");
    // Protects the substr below, which strips the brackets: "<42>" gives "42", but an empty header
    // would make it throw.
    ASSERT_GE(header.size(), 3u) << lock.headers;
    std::string folderToken = header.substr(1, header.size() - 2);
    EXPECT_NE(lock.body.find("<D:href>" + folderToken + "</D:href>"), std::string::npos)
        << lock.body;

    CurlReply blocked = Curl({"-X", "PUT", "--data-binary", "new", Url("/disk/test/curl/new.txt")});
    EXPECT_EQ(blocked.status, 423) << blocked.error;
    EXPECT_FALSE(fs::exists(Web("curl/new.txt")));
    CurlReply del = Curl({"-X", "DELETE", folder});
    EXPECT_EQ(del.status, 423) << del.error;
    EXPECT_TRUE(fs::exists(Web("curl/a.bin")));

    // The lock was taken on the folder, not on new.txt, so the list is tagged with the folder's
    // URL.
    CurlReply tagged = Curl({"-X", "PUT", "-H", "If: <" + folder + "> (<" + folderToken + ">)",
                             "--data-binary", "new", Url("/disk/test/curl/new.txt")});
    EXPECT_EQ(tagged.status, 201) << tagged.error;
    EXPECT_EQ(ReadBytes(Web("curl/new.txt")), "new");

    CurlReply unlock = Curl({"-X", "UNLOCK", "-H", "Lock-Token: <" + folderToken + ">", folder});
    EXPECT_EQ(unlock.status, 204) << unlock.error;
    // The same request as before the unlock; it now removes the folder with all its files.
    del = Curl({"-X", "DELETE", folder});
    EXPECT_EQ(del.status, 204) << del.error;
    EXPECT_FALSE(fs::exists(Web("curl")));
  }
  {
    SCOPED_TRACE("cadaver: delete the files, then the folder");
    CadaverOk("cd work\ndelete \"" + odd + "\"\ndelete data.bin\n");
    EXPECT_FALSE(fs::exists(Web("work/" + odd)));
    EXPECT_FALSE(fs::exists(Web("work/data.bin")));
    EXPECT_TRUE(fs::is_directory(Web("work/sub")));
    // Run from the parent folder. The collection still holds the empty sub, so this is a recursive
    // removal.
    CadaverOk("rmcol work\n");
    EXPECT_FALSE(fs::exists(Web("work")));
    EXPECT_TRUE(fs::is_directory(Web("")));
  }
}

// Locks live in the server's memory only: a lock that cadaver left behind
// is gone once the server has been restarted on the same folders.
TEST_F(ClientSession, CadaversLockEndsWithTheServer) {
  const std::string up = local_.Write("f.txt", "first");
  CadaverOk("put " + up + " f.txt\nlock f.txt\n");
  EXPECT_EQ(ReadBytes(Web("f.txt")), "first");
  CurlReply blocked = Curl({"-X", "PUT", "--data-binary", "second", Url("/disk/test/f.txt")});
  EXPECT_EQ(blocked.status, 423) << blocked.error;

  // The old server has to be gone first; assigning directly would start the new one while the old
  // still runs on the same folders.
  server_.reset();
  server_ = std::make_unique<e2e::Server>(dir_.path());
  // The port may have changed, and both Url and CadaverOk build on base_.
  base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  CurlReply put = Curl({"-X", "PUT", "--data-binary", "second", Url("/disk/test/f.txt")});
  EXPECT_EQ(put.status, 201) << put.error;
  EXPECT_EQ(ReadBytes(Web("f.txt")), "second");
  // The restarted server must also grant a new lock on the file; one session does both steps, so
  // cadaver still has the token for the unlock.
  std::string out = CadaverOk("lock f.txt\nunlock f.txt\n");
  EXPECT_NE(out.find("Unlocking `f.txt': succeeded."), std::string::npos) << out;
}

}  // namespace
}  // namespace interop
