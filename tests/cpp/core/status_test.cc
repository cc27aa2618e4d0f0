/*
 * Checks how a Status is made, how it gathers context as it is passed along, and how it is written
 * as text. System errors take the path from errno or IoErrorKind through IoError to a canonical
 * code, while other errors get their code from the caller. The helpers work on results that hold
 * either a value or an error: in the cases here a value passes through untouched, and an error
 * becomes a Status, with a context entry where a message is given. Two written forms are pinned
 * exactly, the readable to_string() and the diagnostic debug_string().
 */
#include "core/status.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace wkz {
namespace {

TEST(StatusTest, TextWithoutAndWithContext) {
  Status status(CanonicalCode::kInternal, "boom");
  EXPECT_EQ(status.to_string(), "INTERNAL: boom");
  // Entries are appended, so the text lists them from the innermost step outwards, in the order
  // they were added.
  status.add_context("reading ranks", "src/lib:10");
  status.add_context("building the tokenizer", "src/kimi:20");
  EXPECT_EQ(status.to_string(),
            "INTERNAL: boom\n  at src/lib:10: reading ranks\n  at src/kimi:20: building the tokenizer");
}

TEST(StatusTest, CodeTextsForAllCanonicalCodes) {
  // The position in this array is the numeric code minus one, so the order of the entries must
  // follow the values of CanonicalCode.
  const char* expected[] = {"CANCELLED",         "UNKNOWN",          "INVALID_ARGUMENT", "DEADLINE_EXCEEDED",
                            "NOT_FOUND",         "ALREADY_EXISTS",   "PERMISSION_DENIED", "RESOURCE_EXHAUSTED",
                            "FAILED_PRECONDITION", "ABORTED",        "OUT_OF_RANGE",     "UNIMPLEMENTED",
                            "INTERNAL",          "UNAVAILABLE",      "DATA_LOSS",        "UNAUTHENTICATED"};
  for (uint16_t code = 1; code <= 16; ++code) {
    // A user code of 0 stands for none and adds no suffix; a nonzero one follows in parentheses,
    // as in INVALID_ARGUMENT(7) below.
    StatusCode status_code{static_cast<CanonicalCode>(code), 0};
    EXPECT_EQ(status_code.to_string(), expected[code - 1]);
  }
  EXPECT_EQ((StatusCode{CanonicalCode::kInvalidArgument, 7}).to_string(), "INVALID_ARGUMENT(7)");
  EXPECT_EQ(Status(CanonicalCode::kAlreadyExists, "x", 2).to_string(), "ALREADY_EXISTS(2): x");
}

TEST(StatusTest, ErrnoMapping) {
  struct Case {
    int err;
    CanonicalCode expected;
  } cases[] = {
      {EPERM, CanonicalCode::kPermissionDenied},  {EACCES, CanonicalCode::kPermissionDenied},
      {ENOENT, CanonicalCode::kNotFound},         {EEXIST, CanonicalCode::kAlreadyExists},
      {EINVAL, CanonicalCode::kInvalidArgument},  {ETIMEDOUT, CanonicalCode::kDeadlineExceeded},
      {ECONNABORTED, CanonicalCode::kUnavailable}, {ECONNRESET, CanonicalCode::kUnavailable},
      {ENOTCONN, CanonicalCode::kUnavailable},    {ECONNREFUSED, CanonicalCode::kUnavailable},
      {EPIPE, CanonicalCode::kInternal},          {ENOSPC, CanonicalCode::kInternal},
  };
  // Several errno values share one code, and EPIPE and ENOSPC end up as kInternal. The conversion
  // sets neither a user code nor a context, leaving both to the caller.
  for (const Case& c : cases) {
    Status status = Status::from_io_error(IoError::from_errno(c.err));
    EXPECT_EQ(status.canonical(), c.expected) << c.err;
    EXPECT_EQ(status.user_code(), 0);
    EXPECT_TRUE(status.contexts().empty());
  }
  Status not_found = Status::from_io_error(IoError::from_errno(ENOENT));
  // The message joins the system's text for the error with its number, so this line relies on the
  // platform's wording and on ENOENT being 2.
  EXPECT_EQ(not_found.message(), "No such file or directory (os error 2)");
}

TEST(StatusTest, IoKindMapping) {
  struct Case {
    IoErrorKind kind;
    CanonicalCode expected;
  } cases[] = {
      {IoErrorKind::kNotFound, CanonicalCode::kNotFound},
      {IoErrorKind::kPermissionDenied, CanonicalCode::kPermissionDenied},
      {IoErrorKind::kConnectionRefused, CanonicalCode::kUnavailable},
      {IoErrorKind::kNotConnected, CanonicalCode::kUnavailable},
      {IoErrorKind::kAlreadyExists, CanonicalCode::kAlreadyExists},
      {IoErrorKind::kInvalidInput, CanonicalCode::kInvalidArgument},
      {IoErrorKind::kInvalidData, CanonicalCode::kInvalidArgument},
      {IoErrorKind::kTimedOut, CanonicalCode::kDeadlineExceeded},
      {IoErrorKind::kUnexpectedEof, CanonicalCode::kInternal},
      {IoErrorKind::kOther, CanonicalCode::kInternal},
  };
  for (const Case& c : cases) {
    // An error made from a kind brings its own text, which becomes the message unchanged, without
    // the "(os error 2)" style suffix that from_errno adds.
    Status status = Status::from_io_error(IoError::of_kind(c.kind, "bad bytes"));
    EXPECT_EQ(status.canonical(), c.expected);
    EXPECT_EQ(status.message(), "bad bytes");
  }
}

TEST(StatusTest, ContextHelpersPassSuccessThroughAndFormatOnlyOnFailure) {
  // Counts the calls to make, which shows that the message is built only when there is an error to
  // attach it to: 0 after the success, 1 after the failure.
  int formatted = 0;
  auto make = [&] {
    ++formatted;
    return std::string("invalid rank in BPE vocab line 3");
  };
  StatusOr<int> ok = with_context_fmt(StatusOr<int>(5), make);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 5);
  EXPECT_EQ(formatted, 0);

  StatusOr<int> failed = with_context_fmt(StatusOr<int>(invalid_argument("bad")), make);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(formatted, 1);
  // ASSERT guards the indexing below, which would be undefined on an empty list.
  ASSERT_EQ(failed.error().contexts().size(), 1u);
  // The location is then tested with rfind from position 0, which can match only at the start, so
  // the result 0 means "begins with". The path is this test's own, so the entry records the
  // calling place and not the helper's.
  EXPECT_EQ(failed.error().contexts()[0].message, "invalid rank in BPE vocab line 3");
  // Locations are tree-relative "path:line".
  EXPECT_EQ(failed.error().contexts()[0].location.rfind("tests/cpp/core/status_test.cc:", 0), 0u);

  // One call does two steps here: the IoError is turned into a Status, with the code chosen from
  // ENOENT, and the text is added as its first context entry.
  auto io = io_error_context(std::expected<int, IoError>(std::unexpected(IoError::from_errno(ENOENT))),
                             "reading vocabulary");
  ASSERT_FALSE(io.has_value());
  EXPECT_EQ(io.error().canonical(), CanonicalCode::kNotFound);
  EXPECT_EQ(io.error().contexts()[0].message, "reading vocabulary");

  // A plain string error carries no code, so the caller supplies it, and the string becomes the
  // message.
  auto json = json_error_status(std::expected<int, std::string>(std::unexpected(std::string("EOF"))),
                                CanonicalCode::kDataLoss);
  EXPECT_EQ(json.error().to_string(), "DATA_LOSS: EOF");
}

TEST(StatusTest, DiagnosticForm) {
  Status status(CanonicalCode::kInvalidArgument, "say \"hi\"\n", 4);
  // Unlike to_string(), this form names the code as InvalidArgument and escapes quotes and line
  // feeds in the message. The contexts field is absent while there are none and appears after the
  // first add_context.
  EXPECT_EQ(status.debug_string(),
            "Status { code: StatusCode { canonical: InvalidArgument, user_code: 4 }, message: \"say \\\"hi\\\"\\n\" }");
  status.add_context("ctx", "a.cc:1");
  EXPECT_EQ(status.debug_string(),
            "Status { code: StatusCode { canonical: InvalidArgument, user_code: 4 }, message: \"say \\\"hi\\\"\\n\", "
            "contexts: [ContextEntry { message: \"ctx\", location: \"a.cc:1\" }] }");
}

}  // namespace
}  // namespace wkz
