/*
 * Builds the text of a connection's log lines by joining fixed phrases with the client's address
 * and the limit or reason at hand. Nothing is logged or kept here: the connection code passes in
 * the values and hands the result to logx::Printf. Limits go through two small formatters first,
 * so that durations and sizes read in round units.
 */
#include "platform/server/conn_lines.h"

namespace http::detail {

namespace {

constexpr std::string_view kHandshakeError = "http: TLS handshake error from ";
constexpr std::string_view kNoStack = "http: no stack for a request from ";
constexpr std::string_view kNoStackAnswered = ": answered 503";

// A deadline that passed: the prefix, the client's address, ": ", what did
// not happen in time and the limit ("60s").
constexpr std::string_view kDeadlinePassed = "http: closing connection from ";
struct DeadlineText {
  Stream::Phase phase;
  std::string_view text;
};
// A phase without an entry here gets an empty line from DeadlineLine, which serveAll takes as
// nothing to log.
constexpr DeadlineText kDeadlineTexts[] = {
    {Stream::Phase::kHeader, "the request header did not come whole within "},
    {Stream::Phase::kBody, "no byte of the request body came for "},
    {Stream::Phase::kAnswer, "the client took no byte of the answer for "},
    // followed by the rate and the grace
    {Stream::Phase::kBodyRate, "the request body came slower than "},
};
constexpr std::string_view kBytesPerSecondAfter = " bytes a second after ";

// A refusal for want of room: the prefix, the client's address, what there
// is no room for, and the limit.
constexpr std::string_view kRefused = "http: answered 503 to ";
constexpr std::string_view kNoRoomForUpload = ": requests with a body to come would pass ";
constexpr std::string_view kNoRoomForHeader = ": unfinished request headers would hold more than ";

constexpr std::string_view kConnectionFailed = "http: connection failed";

std::string formatLimit(std::chrono::milliseconds d) {
  // Whole seconds only, so nothing is rounded away: 60000 ms gives "60s", 1500 ms gives "1500ms".
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + "s"
                               : std::to_string(d.count()) + "ms";
}

// Takes the largest unit that divides n exactly: 1048576 gives "1MiB", 1572864 gives "1536KiB",
// 1500 gives "1500 bytes". Zero is divisible by both units, so it is kept out of them and gives "0
// bytes".
std::string formatBytes(std::size_t n) {
  if (n != 0 && n % (1 << 20) == 0) return std::to_string(n >> 20) + "MiB";
  if (n != 0 && n % (1 << 10) == 0) return std::to_string(n >> 10) + "KiB";
  return std::to_string(n) + " bytes";
}

}  // namespace

std::string HandshakeFailedLine(std::string_view remote, std::string_view reason) {
  return std::string(kHandshakeError) + std::string(remote) + ": " + std::string(reason);
}

std::string NoStackLine(std::string_view remote) {
  return std::string(kNoStack) + std::string(remote) + std::string(kNoStackAnswered);
}

std::string DeadlineLine(std::string_view remote, Stream::Phase phase,
                         std::chrono::milliseconds limit, std::size_t minRate) {
  std::string text = formatLimit(limit);
  // The rate goes before the limit, which here is the grace: 1024 and 5 s end the line in "slower
  // than 1024 bytes a second after 5s".
  if (phase == Stream::Phase::kBodyRate)
    text = std::to_string(minRate) + std::string(kBytesPerSecondAfter) + text;
  for (const DeadlineText& t : kDeadlineTexts)
    if (t.phase == phase)
      return std::string(kDeadlinePassed) + std::string(remote) + ": " + std::string(t.text) + text;
  return {};
}

std::string NoRoomForHeaderLine(std::string_view remote, std::size_t headerBytes) {
  return std::string(kRefused) + std::string(remote) + std::string(kNoRoomForHeader) +
         formatBytes(headerBytes);
}

// UploadSlot::Take refuses only under a nonzero limit, so ServeRequest never reports a limit of 0
// here.
std::string NoRoomForUploadLine(std::string_view remote, std::size_t uploads) {
  return std::string(kRefused) + std::string(remote) + std::string(kNoRoomForUpload) +
         std::to_string(uploads);
}

std::string PanicLines(std::string_view remote, std::string_view what, std::string_view type,
                       std::string_view method, std::string_view target) {
  std::string line = "http: panic serving " + std::string(remote) + ": " + std::string(what) + "\n";
  line += std::string(type) + " thrown by the handler of " + std::string(method) + " " +
          std::string(target) + "\n";
  return line;
}

std::string ConnectionFailedLine(const char* what) {
  // Tested first, since appending a null pointer to a string is undefined; spawnOn passes null for
  // an exception not derived from std::exception.
  if (what == nullptr) return std::string(kConnectionFailed);
  return std::string(kConnectionFailed) + ": " + what;
}

}  // namespace http::detail
