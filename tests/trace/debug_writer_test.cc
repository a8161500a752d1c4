/*
 * Checks the line of text that the debug string writer makes of a trace record. The fixture
 * reaches that writer through the trace writer it inherits, and source ids come from there too.
 * BuildLine returns the line or no value, so layout and length can be checked without output;
 * Write is checked through a DebugCapture set up before the call. The file name test needs no
 * fixture.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/text.h"
#include "tests/trace/trace_test_util.h"
#include "trace/debug_string_writer.h"

namespace {

using tracetest::MakeHead;

class DebugWriterTest : public tracetest::TraceWriterTest {
 protected:
  CCommonDebugStringWriter& debug() {
    // The cast is unchecked: the entry at this index must exist and be a CCommonDebugStringWriter.
    return *static_cast<CCommonDebugStringWriter*>(writer_->GetWriter(kDebugStringWriterIndex));
  }
  std::uint32_t pmp_id() { return writer_->GetSourceId(pmp_); }
};

TEST_F(DebugWriterTest, WarningLineByteForByte) {
  tracetest::DebugCapture capture;
  const TRACE_DATA head = MakeHead(pmp_id(), 2, 0x1a2b, 0x10, 42);
  debug().Write(&head, u"C:\\src\\pump.src", u"Run", u"hello");
  // Fatal, because the next line indexes the first captured text.
  ASSERT_EQ(capture.Count(), 1u);
  EXPECT_EQ(capture.Texts()[0], "[PLT\\PMP][W]   hello   [Run,0x1a2b,0x10][pump.src,42]\t\n");
}

TEST_F(DebugWriterTest, FieldsOfUnusualRecords) {
  struct Case {
    TRACE_DATA head;
    const char16_t* file;
    const char16_t* message;
    const char16_t* expected;
  };
  const std::uint32_t plt = writer_->GetSourceId(plt_);
  const Case cases[] = {
      // History letter; a path of a source with children ends in a backslash.
      {MakeHead(plt, 32, 0, 1, -7), u"pump.src", u"m", u"[PLT\\][H]   m   [f,0x0,0x1][pump.src,-7]\t\n"},
      // No letter: "E". No source under the id: the path shows (null).
      {MakeHead(999, 64, 0xffffffff, 0xabc, 0), u"", u"", u"[(null)][E]      [f,0xffffffff,0xabc][,0]\t\n"},
      {MakeHead(0, 0, 1, 2, 3), u"/usr/src/a.cc", u"x", u"[][E]   x   [f,0x1,0x2][a.cc,3]\t\n"},
  };
  for (const Case& c : cases) {
    // The function name is always "f", hence the "[f," in each expected line.
    std::optional<std::u16string> line = debug().BuildLine(&c.head, c.file, u"f", c.message);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(support::ToUtf8(*line), support::ToUtf8(c.expected));
  }
}

TEST_F(DebugWriterTest, LongestLineIs11263Characters) {
  const TRACE_DATA head = MakeHead(pmp_id(), 1, 0, 1, 1);
  // With only the message varying, the rest of the line has a constant length, so a message of
  // length minus overhead gives a line of exactly the wanted size.
  const std::size_t overhead = debug().BuildLine(&head, u"", u"", u"")->size();
  tracetest::DebugCapture capture;
  struct Case {
    std::size_t length;
    unsigned attempt;  // 0: not output
  };
  // The cases fit length / 1024 + 1: 2047 gives 2, 2048 gives 3, and 11263 gives 11, the last
  // attempt; 11264 would need a twelfth and gets 0.
  const Case cases[] = {{1023, 1}, {1024, 2}, {2047, 2}, {2048, 3}, {11263, 11}, {11264, 0}, {20000, 0}};
  std::size_t expected_outputs = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(CCommonDebugStringWriter::FormatAttempt(c.length), c.attempt) << c.length;
    const std::u16string message(c.length - overhead, u'a');
    std::optional<std::u16string> line = debug().BuildLine(&head, u"", u"", message.c_str());
    EXPECT_EQ(line.has_value(), c.attempt != 0) << c.length;
    if (line) {
      EXPECT_EQ(line->size(), c.length);
    }
    debug().Write(&head, u"", u"", message);
    if (c.attempt != 0) ++expected_outputs;
    // The capture is shared by all cases, so this compares a running total, which stays at 5
    // through the two oversized lines.
    EXPECT_EQ(capture.Count(), expected_outputs) << c.length;
  }
}

TEST(DebugWriterFileName, PartAfterTheLastSeparator) {
  struct Case {
    const char16_t* path;
    const char16_t* name;
  };
  const Case cases[] = {
      {u"C:\\src\\pump.src", u"pump.src"}, {u"pump.src", u"pump.src"},    {u"", u""},
      {u"/usr/src/a.cc", u"a.cc"},         {u"mixed/dir\\b.cc", u"b.cc"}, {u"dir/", u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::u16string(CCommonDebugStringWriter::GetFileName(c.path)), c.name);
  }
  // Kept out of the table, since a std::u16string cannot be built from a null pointer.
  EXPECT_EQ(CCommonDebugStringWriter::GetFileName(nullptr), nullptr);
}

}  // namespace
