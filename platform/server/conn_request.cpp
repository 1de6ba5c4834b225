#include "platform/server/conn_request.h"

#include <cxxabi.h>

#include <boost/context/fiber.hpp>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <typeinfo>
#include <utility>

#include "platform/log/log.h"
#include "platform/server/admission.h"
#include "platform/server/body.h"
#include "platform/server/conn_lines.h"
#include "platform/server/conn_scheduler.h"
#include "platform/server/conn_text.h"
#include "platform/server/request_parser.h"
#include "platform/server/response.h"

namespace http::detail {

namespace bhttp = boost::beast::http;

namespace {

// The largest request header block (the request line included).
constexpr std::uint32_t kHeaderLimit = 1048576 + 4096;
// A read buffer larger than this is given back after the header is read.
constexpr std::size_t kLargeBuffer = 256 * 1024;

std::string typeName(const std::type_info& t) {
  int status = 0;
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : t.name();
  std::free(name);
  return out;
}

bool isHttpError(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

void logPanic(const std::string& remote, const Request& req, std::string_view what,
              std::string_view type) {
  logx::Printf(PanicLines(remote, what, type, req.method, req.target));
  logx::FlushBatch();  // written before the connection is seen to close
}

}  // namespace

Next ServeRequest(Stream& stream, boost::beast::flat_buffer& buf, const ServeContext& ctx,
                  const std::string& remote) {
  RequestParser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  boost::system::error_code ec = stream.ReadHeader(parser, buf);
  if (ec) {
    if (ec == asio::error::would_block) return Next::kPark;  // no request came after all
    if (stream.HeaderRefused()) {
      logx::Printf(NoRoomForHeaderLine(remote, ctx.limits.headerBytes));
      stream.Write({RawAnswer(503)});
      return Next::kClose;
    }
    if (ec == bhttp::error::header_limit) {
      stream.Write({RawAnswer(431)});
      return Next::kClose;
    }
    if (isHttpError(ec) && ec != bhttp::error::end_of_stream &&
        ec != bhttp::error::partial_message) {
      std::string_view head(static_cast<const char*>(buf.data().data()), buf.size());
      stream.Write({RawAnswer(BadHeadStatus(ec == bhttp::error::bad_version, head))});
      return Next::kClose;
    }
    return Next::kAbort;  // the client went away
  }

  // The parser keeps its own copy of the header: a read buffer grown for
  // a large one goes now, not when the connection is done.
  if (buf.capacity() > kLargeBuffer) buf.shrink_to_fit();
  RequestHead head;
  head.method = std::move(parser.method);
  head.target = std::move(parser.target);
  head.version = parser.version;
  head.header = std::move(parser.header);
  if (auto cl = parser.content_length()) head.contentLength = *cl;
  head.chunked = parser.chunked();
  Admission admitted = Admit(std::move(head), buf.size());
  if (admitted.verdict == Admission::Verdict::kRefuse) {
    stream.Write({RawAnswer(admitted.status)});
    return Next::kClose;
  }
  Request& req = admitted.request;
  req.remoteAddr = remote;
  // A body not all here yet may hold the request for long: such requests
  // are bounded in number. The refusal comes before anything is read.
  UploadSlot upload;
  if (admitted.bodyToCome && !upload.Take(*ctx.gauges, ctx.limits.uploads)) {
    logx::Printf(NoRoomForUploadLine(remote, ctx.limits.uploads));
    stream.Write({RawAnswer(503)});
    return Next::kClose;
  }
  if (admitted.verdict == Admission::Verdict::kExpectationFailed) {
    // As if waiting for "100 Continue": the body is not waited for.
    Body none(stream, parser, buf, true);
    Response resp(stream, none, req.protoMinor, false, false);
    resp.WriteHeader(417);
    resp.Finish();
    return Next::kClose;
  }

  Body body(stream, parser, buf, admitted.expectContinue, &upload);
  req.body = &body;
  Response resp(stream, body, req.protoMinor, req.method == "HEAD", admitted.keepAlive);
  RequestScheduler scheduler(stream.yield(), ctx.offloads);
  try {
    Installed running(scheduler);
    ctx.handler(resp, req);
  } catch (const boost::context::detail::forced_unwind&) {
    throw;  // the coroutine is being torn down
  } catch (const std::exception& e) {
    logPanic(remote, req, e.what(), typeName(typeid(e)));
    return Next::kAbort;
  } catch (...) {
    logPanic(remote, req, "unknown exception", "an exception of unknown type");
    return Next::kAbort;
  }
  return resp.Finish() ? Next::kKeep : Next::kClose;
}

}  // namespace http::detail
