#include "trace/trace_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/paths.h"
#include "support/datetime.h"
#include "tests/trace/trace_test_util.h"

namespace {

// Records what the command hands over.
class RecordingWriter : public CICommonWriter {
 public:
  void Write(const TRACE_DATA* pData, std::u16string_view strFile, std::u16string_view strFunction,
             std::u16string_view strMessage) override {
    ++calls;
    terminated = strFile.data()[strFile.size()] == 0 && strFunction.data()[strFunction.size()] == 0 &&
                 strMessage.data()[strMessage.size()] == 0;
    head = *pData;
    file = strFile;
    function = strFunction;
    message = strMessage;
  }
  int calls = 0;
  bool terminated = false;  // each text followed by a zero unit, as writers expect
  TRACE_DATA head{};
  std::u16string file, function, message;
};

class TraceCommandTest : public tracetest::TraceWriterTest {};

TEST_F(TraceCommandTest, RecordHeadCapturesTheCall) {
  RecordingWriter writer;
  const double before = CCommonDateTime().GetDateTime(true);
  const std::uintptr_t object =
      static_cast<std::uintptr_t>(0x12345678u) |
      (sizeof(std::uintptr_t) > 4 ? static_cast<std::uintptr_t>(0xABCD) << 16 << 16 : 0);
  CCommonTraceCmd command(&writer, pmp_, 0x40, object, -5, u"C:\\src\\a.cc", u"Func", u"text");
  const double after = CCommonDateTime().GetDateTime(true);
  // The time is the call's, however long the record waits to be written.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const TRACE_DATA& head = command.GetData();
  EXPECT_EQ(head.dwSourceId, writer_->GetSourceId(pmp_));
  EXPECT_NE(head.dwSourceId, 0u);
  EXPECT_EQ(head.dwReserved, 0u);
  EXPECT_GE(head.dtTime, before);
  EXPECT_LE(head.dtTime, after);
  EXPECT_EQ(head.dwProcessId, platform::ProcessId());
  EXPECT_EQ(head.dwThreadId, platform::ThreadId());
  EXPECT_EQ(head.dwLevel, 0x40u);        // stored unchanged, whatever it is
  EXPECT_EQ(head.pObject, 0x12345678u);  // the low 32 bits
  EXPECT_EQ(head.nLine, -5);
  EXPECT_EQ(head.dwPadding, 0u);

  EXPECT_EQ(writer.calls, 0);  // nothing happens before the worker executes it
  command.Execute();
  EXPECT_EQ(writer.calls, 1);
  EXPECT_EQ(std::memcmp(&writer.head, &head, sizeof head), 0);
  EXPECT_EQ(writer.file, u"C:\\src\\a.cc");
  EXPECT_EQ(writer.function, u"Func");
  EXPECT_EQ(writer.message, u"text");
}

TEST_F(TraceCommandTest, NullSourceGivesZeroIdBytesAndTheMessageIsKeptAsItIs) {
  RecordingWriter writer;
  const char16_t message[] = u"tab\there \"quoted\"\r\nline 2 \u00e9 \U0001F600 \xD800 end";
  char16_t buffer[sizeof message / sizeof message[0]];
  std::memcpy(buffer, message, sizeof message);
  CCommonTraceCmd command(&writer, nullptr, 1, 0, 0, u"", u"", buffer);
  // The caller may reuse its buffer at once: the command has its own copy.
  std::memset(buffer, 0, sizeof buffer);
  unsigned char bytes[sizeof(TRACE_DATA)];
  const TRACE_DATA head = command.GetData();
  std::memcpy(bytes, &head, sizeof bytes);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
  for (int i = 36; i < 40; ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
  command.Execute();
  EXPECT_EQ(writer.message, std::u16string(message));
}

TEST_F(TraceCommandTest, ForeignAddressGivesSourceIdZeroAndNoWriterDoesNothing) {
  TRACE_SOURCE not_in_table{};
  CCommonTraceCmd command(nullptr, &not_in_table, 1, 0, 0, u"", u"", u"m");
  EXPECT_EQ(command.GetData().dwSourceId, 0u);
  command.Execute();  // no writer: nothing to call
}

TEST_F(TraceCommandTest, ThreadsOfOneProcessCarryTheirOwnIds) {
  RecordingWriter writer;
  CCommonTraceCmd here(&writer, nullptr, 1, 0, 0, u"", u"", u"a");
  std::uint32_t other_id = 0, other_pid = 0, other_tid = 0;
  std::thread([&] {
    CCommonTraceCmd there(&writer, nullptr, 1, 0, 0, u"", u"", u"b");
    other_id = platform::ThreadId();
    other_pid = there.GetData().dwProcessId;
    other_tid = there.GetData().dwThreadId;
  }).join();
  EXPECT_EQ(other_pid, here.GetData().dwProcessId);
  EXPECT_EQ(other_tid, other_id);
  EXPECT_NE(other_tid, here.GetData().dwThreadId);
}

}  // namespace

namespace {

// The trace writer's commands carry their texts in their own block: the
// record reaches the writer the same, whatever the texts' sizes (also past
// what the record pool serves), and the command goes through its base.
TEST_F(TraceCommandTest, CommandsMadeInOneBlockCarryTheSameRecord) {
  const std::u16string lengths[] = {u"", u"x", std::u16string(1000, u'm'), std::u16string(5000, u'l')};
  for (const std::u16string& text : lengths) {
    SCOPED_TRACE(testing::Message() << "length " << text.size());
    RecordingWriter made, built;
    CCommonThreadCommand* pMade = CCommonTraceCmd::Create(&made, GetSourceIndex(pmp_), 4, 0x1a2b, 7,
                                                          u"C:\\src\\a.cc", text.c_str(), text.c_str());
    CCommonTraceCmd* pBuilt =
        new CCommonTraceCmd(&built, pmp_, 4, 0x1a2b, 7, u"C:\\src\\a.cc", text.c_str(), text.c_str());
    pMade->Execute();
    pBuilt->Execute();
    delete pMade;
    delete pBuilt;
    ASSERT_EQ(made.calls, 1);
    EXPECT_EQ(made.file, u"C:\\src\\a.cc");
    EXPECT_EQ(made.function, text);
    EXPECT_EQ(made.message, text);
    EXPECT_EQ(made.file, built.file);
    EXPECT_EQ(made.message, built.message);
    EXPECT_EQ(made.head.dwSourceId, built.head.dwSourceId);
    EXPECT_EQ(made.head.nLine, 7);
  }
}

TEST_F(TraceCommandTest, TextsOfEveryLengthAndStartAreTakenWhole) {
  // Texts measured in blocks: every start within a block and lengths around
  // the block ends, with units whose low or high byte is zero (a unit is
  // only the terminator when both are), and nothing of what follows.
  std::u16string buffer(80, u'#');
  for (std::size_t start = 0; start < 10; ++start) {
    for (std::size_t length = 0; length < 40; ++length) {
      SCOPED_TRACE(testing::Message() << "start " << start << ", length " << length);
      for (std::size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = i % 3 == 0 ? u'\u0100' : static_cast<char16_t>(u'A' + i % 26);
      buffer[start + length] = 0;
      const std::u16string expected = buffer.substr(start, length);
      RecordingWriter writer;
      CCommonThreadCommand* pCommand =
          CCommonTraceCmd::Create(&writer, GetSourceIndex(pmp_), 4, 0, 1, buffer.c_str() + start,
                                  buffer.c_str() + start, buffer.c_str() + start);
      pCommand->Execute();
      delete pCommand;
      EXPECT_EQ(writer.file, expected);
      EXPECT_EQ(writer.function, expected);
      EXPECT_EQ(writer.message, expected);
    }
  }
}

// Texts of ASCII only are kept a byte per unit, all others as they came:
// either way the writer gets them back unit for unit, zero-terminated. What
// lies around a text (here units of 0x80 and more) has no say in it.
TEST_F(TraceCommandTest, AsciiAndOtherTextsReachTheWriterUnitForUnit) {
  struct Mark {
    const char* name;
    int text;   // which text gets the unit: -1 none, 0 file, 1 function, 2 message
    int where;  // 0 first, 1 middle, 2 last
    char16_t unit;
  };
  const Mark marks[] = {
      {"ASCII", -1, 0, 0},
      {"0x7F stays ASCII", 2, 2, u'\x7F'},
      {"0x80 first in file", 0, 0, u'\x80'},
      {"0x80 last in function", 1, 2, u'\x80'},
      {"0x100 in the message", 2, 1, u'\u0100'},
      {"high surrogate last", 2, 2, u'\xD83D'},
      {"0xFF80", 0, 1, u'\xFF80'},
  };
  std::u16string buffer(64, u'\u0100');
  for (const Mark& mark : marks) {
    for (std::size_t start = 0; start < 9; ++start) {
      for (std::size_t length = 0; length < 34; ++length) {
        SCOPED_TRACE(testing::Message() << mark.name << ", start " << start << ", length " << length);
        std::u16string texts[3];
        for (int t = 0; t < 3; ++t) {
          for (std::size_t i = 0; i < length + t; ++i)
            texts[t] += static_cast<char16_t>(u'a' + (i * 7 + t) % 26);
        }
        if (mark.text >= 0 && !texts[mark.text].empty()) {
          std::u16string& text = texts[mark.text];
          text[mark.where == 0 ? 0 : mark.where == 1 ? text.size() / 2 : text.size() - 1] = mark.unit;
        }
        // Each text at the start within a buffer of non-ASCII units.
        std::u16string placed[3];
        for (int t = 0; t < 3; ++t) {
          placed[t] = buffer.substr(0, start) + texts[t] + u'\0' + buffer;
        }
        RecordingWriter made, built;
        CCommonThreadCommand* pMade =
            CCommonTraceCmd::Create(&made, GetSourceIndex(pmp_), 4, 0, 1, placed[0].c_str() + start,
                                    placed[1].c_str() + start, placed[2].c_str() + start);
        CCommonTraceCmd built_command(&built, pmp_, 4, 0, 1, placed[0].c_str() + start,
                                      placed[1].c_str() + start, placed[2].c_str() + start);
        pMade->Execute();
        built_command.Execute();
        delete pMade;
        for (const RecordingWriter* writer : {&made, &built}) {
          ASSERT_EQ(writer->calls, 1);
          EXPECT_TRUE(writer->terminated);
          EXPECT_EQ(writer->file, texts[0]);
          EXPECT_EQ(writer->function, texts[1]);
          EXPECT_EQ(writer->message, texts[2]);
        }
      }
    }
  }
}

}  // namespace
