// The two page trees: names, folders, reads and errors.
// First: see the note in static_support.h.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "platform/static/dirpagetree.h"
#include "platform/static/embeddedpagetree.h"
#include "tests/support/static_support.h"

namespace http {
namespace {

using platform::Error;

// Entries are sorted because the expected lists are written in order, whatever order Readdir
// gives. A folder gets a trailing slash, so isDir is compared together with the name.
std::vector<std::string> Names(PageFile& f) {
  Error err;
  std::vector<std::string> out;
  for (const PageInfo& e : f.Readdir(&err)) out.push_back(e.name + (e.isDir ? "/" : ""));
  EXPECT_TRUE(err.ok()) << err.Text();
  std::sort(out.begin(), out.end());
  return out;
}

// The three-byte buffer makes even short pages take several reads: the nine bytes of "<p>hi</p>"
// need at least three before the 0 that ends the loop. A failed read may end it too, so err is
// checked afterwards.
std::string ReadAll(PageFile& f) {
  std::string out;
  char buf[3];
  Error err;
  while (std::size_t n = f.Read(buf, &err)) out.append(buf, n);
  EXPECT_TRUE(err.ok()) << err.Text();
  return out;
}

// Folders have no entries of their own here; "web/css" exists just as part of longer names.
const EmbeddedPageTree::Files kFiles = {
    {"web/index.html", "<p>hi</p>"},
    {"web/css/site.css", "p{}"},
    {"web/css/print/a.css", ""},
    {"other.txt", "other"},
};

TEST(EmbeddedPageTree, SubTreeHoldsTheFolderBelow) {
  Error err;
  // The parent tree is a temporary that is gone after this statement, so the sub-tree has to work
  // without it. kFiles lives on.
  auto web = EmbeddedPageTree(kFiles).Sub("web", &err);
  ASSERT_TRUE(web) << err.Text();

  auto root = web->Open("/", &err);
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->Stat(&err).isDir);
  EXPECT_EQ(Names(*root), (std::vector<std::string>{"css/", "index.html"}));
  auto css = web->Open("/css", &err);
  ASSERT_TRUE(css);
  // print/ comes from "web/css/print/a.css" alone, and the file below it is not listed at this
  // level.
  EXPECT_EQ(Names(*css), (std::vector<std::string>{"print/", "site.css"}));

  auto page = web->Open("/index.html", &err);
  ASSERT_TRUE(page);
  PageInfo info = page->Stat(&err);
  EXPECT_EQ(info.name, "index.html");
  EXPECT_EQ(info.size, 9);
  EXPECT_FALSE(info.isDir);
  EXPECT_EQ(info.modTime, platform::kNoTime);
  EXPECT_EQ(ReadAll(*page), "<p>hi</p>");
  // Two back from the end of nine bytes is position 7, which leaves "p>".
  EXPECT_EQ(page->Seek(-2, SEEK_END, &err), 7);
  EXPECT_EQ(ReadAll(*page), "p>");
  EXPECT_EQ(page->Seek(0, SEEK_SET, &err), 0);
  EXPECT_EQ(ReadAll(*page), "<p>hi</p>");
  EXPECT_EQ(page->Fd(), -1);
  page->Seek(-1, SEEK_SET, &err);
  EXPECT_TRUE(err);

  // Nothing outside the sub-tree is reachable.
  for (std::string_view name :
       {"/other.txt", "/web/index.html", "/../other.txt", "/index.html/x"}) {
    // A fresh Error for each name keeps an earlier failure from passing for this one.
    Error e;
    EXPECT_EQ(web->Open(name, &e), nullptr) << name;
    EXPECT_TRUE(platform::Is(e, platform::kNotExist)) << name;
  }
}

TEST(EmbeddedPageTree, SubOfAMissingFolderOrAFileFails) {
  EmbeddedPageTree tree(kFiles);
  for (std::string_view dir : {"nope", "other.txt", "web/index.html"}) {
    Error err;
    EXPECT_EQ(tree.Sub(dir, &err), nullptr) << dir;
    EXPECT_TRUE(platform::Is(err, platform::kNotExist)) << dir;
    EXPECT_NE(err.Text().find(dir), std::string::npos) << err.Text();
  }
}

TEST(DirPageTree, ListsFollowingLinksAndMapsErrors) {
  testing_support::StaticTempDir dir;
  dir.Write("f.txt", "12345");
  dir.Mkdir("d");
  // The link targets are relative, so they resolve beside the link wherever the temporary folder
  // lies. "gone" is not created.
  ASSERT_EQ(symlink("d", (dir.path() + "/to-d").c_str()), 0);
  ASSERT_EQ(symlink("f.txt", (dir.path() + "/to-f").c_str()), 0);
  ASSERT_EQ(symlink("gone", (dir.path() + "/dangling").c_str()), 0);
  DirPageTree tree(dir.path());

  Error err;
  auto root = tree.Open("/", &err);
  ASSERT_TRUE(root) << err.Text();
  // to-d/ has its slash because isDir describes the link's target. A dangling link stays in the
  // listing, as a plain name, and does not make it fail.
  EXPECT_EQ(Names(*root), (std::vector<std::string>{"d/", "dangling", "f.txt", "to-d/", "to-f"}));

  auto f = tree.Open("/to-f", &err);
  ASSERT_TRUE(f) << err.Text();
  EXPECT_EQ(f->Stat(&err).size, 5);
  EXPECT_GE(f->Fd(), 0);
  EXPECT_EQ(ReadAll(*f), "12345");
  Error notDir;
  f->Readdir(&notDir);
  EXPECT_TRUE(notDir);

  struct OpenCase {
    std::string name;
    const platform::Kind* kind;
  };
  // The explicit length 4 keeps the NUL byte in the last name; without it the string would end at
  // "/a" and test a missing file.
  const OpenCase cases[] = {
      {"/missing", &platform::kNotExist},
      {"/f.txt/below", &platform::kNotExist},
      {"/dangling", &platform::kNotExist},
      {std::string("/a\0b", 4), &platform::kInvalid},
  };
  for (const OpenCase& c : cases) {
    Error e;
    EXPECT_EQ(tree.Open(c.name, &e), nullptr);
    EXPECT_EQ(e.kind(), c.kind) << e.Text();
  }
  // Missing for the page server, yet the text still tells what the system said.
  Error below;
  tree.Open("/f.txt/below", &below);
  EXPECT_EQ(below.Text(), "open " + dir.path() + "/f.txt/below: not a directory");
}

}  // namespace
}  // namespace http
