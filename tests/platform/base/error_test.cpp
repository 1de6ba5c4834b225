/*
 * Pins down what an Error made from an errno carries: text, number, a path-error flag and a kind,
 * compared by the address of a shared constant. Callers tell failures apart by kind through Is, so
 * several numbers may share one, and a number with no kind keeps its text and errno. The tests go
 * from the bare reason to errors with one and two paths, then to a kind the caller picks, and end
 * with identity against equal text.
 */
#include "platform/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using platform::Error;

TEST(ErrorReason, LowerCasedCLibraryMessages) {
  // The last row is a number with no message of its own: the result names the number rather than
  // passing on the C library's wording for unknown errors.
  const struct {
    int errnum;
    const char* want;
  } cases[] = {
      {ENOENT, "no such file or directory"},  {EACCES, "permission denied"},
      {EADDRINUSE, "address already in use"}, {EEXIST, "file exists"},
      {ENOTDIR, "not a directory"},           {99999, "errno 99999"},
  };
  for (const auto& c : cases) EXPECT_EQ(Error::Reason(c.errnum), c.want) << c.errnum;
}

TEST(ErrorFromErrno, TextAndIdentity) {
  const struct {
    int errnum;
    // Null where the number has no kind; kind() must then return null too.
    const platform::Kind* kind;
  } cases[] = {
      {ENOENT, &platform::kNotExist},
      {EEXIST, &platform::kExist},
      {ENOTEMPTY, &platform::kExist},
      {EACCES, &platform::kPermission},
      {EPERM, &platform::kPermission},
      {EMFILE, &platform::kNoDescriptors},
      {ENFILE, &platform::kNoDescriptors},
      {EIO, nullptr},
      // A file in the path is "cannot be there", not "is not there".
      {ENOTDIR, nullptr},
  };
  for (const auto& c : cases) {
    const Error err = Error::FromErrno("stat", "/srv/x", c.errnum);
    ASSERT_TRUE(err) << c.errnum;
    // Built from Reason, whose wording the test above fixes: EACCES gives "stat /srv/x: permission
    // denied".
    EXPECT_EQ(err.Text(), "stat /srv/x: " + Error::Reason(c.errnum));
    EXPECT_EQ(err.kind(), c.kind) << c.errnum;
    EXPECT_EQ(err.Errno(), c.errnum);
    EXPECT_TRUE(err.IsPathError());
  }
  const Error two = Error::FromErrno2("rename", "/a", "/b", ENOENT);
  EXPECT_EQ(two.Text(), "rename /a /b: no such file or directory");
  EXPECT_TRUE(platform::Is(two, platform::kNotExist));
  // ENOTDIR stays without a kind with two paths as well, so a caller can recognise it only by
  // Errno().
  const Error twoBelowFile = Error::FromErrno2("rename", "/f/a", "/b", ENOTDIR);
  EXPECT_EQ(twoBelowFile.kind(), nullptr);
  EXPECT_EQ(twoBelowFile.Errno(), ENOTDIR);
}

TEST(ErrorFromErrno, AKindGivenByTheCallerOverridesTheNumbers) {
  // Text, number and path-error flag as always; only the identity differs.
  const struct {
    int errnum;
    const platform::Kind* kind;
  } cases[] = {
      {ENOTDIR, &platform::kNotExist},
      {ENOENT, &platform::kInvalid},
      {EIO, &platform::kPermission},
  };
  for (const auto& c : cases) {
    // Each row differs from the default: ENOTDIR and EIO would have no kind, and ENOENT would be
    // kNotExist.
    const Error err = Error::FromErrno("open", "/srv/f/x", c.errnum, *c.kind);
    EXPECT_EQ(err.Text(), "open /srv/f/x: " + Error::Reason(c.errnum));
    EXPECT_EQ(err.kind(), c.kind) << c.errnum;
    EXPECT_EQ(err.Errno(), c.errnum);
    EXPECT_TRUE(err.IsPathError());
  }
}

TEST(ErrorIs, ByIdentityNotText) {
  const Error wrapped = Error::FromErrno("open", "/x", ENOENT);
  EXPECT_TRUE(platform::Is(wrapped, platform::kNotExist));
  EXPECT_FALSE(platform::Is(wrapped, platform::kExist));
  // An error made from a kind alone takes the kind's own text.
  EXPECT_TRUE(platform::Is(Error::Of(platform::kNotExist), platform::kNotExist));
  EXPECT_EQ(Error::Of(platform::kNotExist).Text(), "file does not exist");
  // The same text without the identity is a different error.
  EXPECT_FALSE(platform::Is(Error::New("file does not exist"), platform::kNotExist));
  // The reverse case: the text is different, but the kind given with it makes it match.
  EXPECT_TRUE(platform::Is(Error::New("no such root", platform::kNotExist), platform::kNotExist));
  EXPECT_FALSE(Error::New("x").IsPathError());
  // Success has no kind and no text.
  const Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok);
  EXPECT_FALSE(platform::Is(ok, platform::kNotExist));
  EXPECT_EQ(ok.Text(), "");
}

}  // namespace
