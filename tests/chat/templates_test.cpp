/*
 * Checks that build_prompt turns a message list and a family name into exact prompt text. The
 * table from cases() feeds one parameterised test, and each case compares the full output string.
 * The constants hold fragments that recur across families: the default system block, written only
 * when no message has the role exactly "system", and the closing assistant header or marker that
 * ends most non-empty prompts. A separate test spells the deepseek markers from raw UTF-8 bytes,
 * so an error in the shared constants cannot hide in both the input and the expectation.
 */
#include "server/chat/templates.hpp"

#include <gtest/gtest.h>

namespace vt::server {
namespace {

using Msgs = std::vector<Message>;

// The name becomes the gtest parameter name through the generator passed to
// INSTANTIATE_TEST_SUITE_P, so each name must be unique and use only letters, digits and
// underscores.
struct Case {
  const char* name;
  const char* family;
  Msgs messages;
  std::string expected;
};

// These four markers are written here as literal UTF-8; DeepseekMarkersAreTheirUtf8Bytes builds
// the same text from escaped bytes.
const std::string kBos = "<｜begin▁of▁sentence｜>";
const std::string kUser = "<｜User｜>";
const std::string kAsst = "<｜Assistant｜>";
const std::string kEos = "<｜end▁of▁sentence｜>";
// The default llama3 system block: it appears in llama3_empty and llama3_capital_system but not
// once a message with role "system" is present.
const std::string kL3Sys =
    "<|start_header_id|>system<|end_header_id|>\n\nYou are a helpful assistant.<|eot_id|>";
// The open assistant header that ends every llama3 prompt, empty or not.
const std::string kL3End = "<|start_header_id|>assistant<|end_header_id|>\n\n";
// The default chatml system block; chatml_empty_system shows that even an empty system message
// replaces it.
const std::string kChatmlSys = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n";
const std::string kZephyrSys = "<|system|>\nYou are a helpful assistant.</s>\n";
// The default dscoder system text is written bare, followed by "\n### Response:\n" when there are
// no turns.
const std::string kDscDefault = "You are an AI programming assistant. Answer the user's coding question.";

// One conversation shared by every family's whole-conversation case (system, user, assistant,
// user), so those expected strings differ only in formatting.
const Msgs kConversation = {{"system", "S"}, {"user", "A"}, {"assistant", "B"}, {"user", "C"}};

// The expected strings pin details that are easy to break: llama2 and plain render nothing for an
// empty list, plain drops system messages, and llama2 puts a system message that comes after a
// user turn into the first [INST] block. A llama2 assistant reply is followed by a space, and two
// [INST] blocks with no reply between them are joined with no space. An unknown family name such
// as "Llama3" or "" falls back to the zephyr form, just as "auto" does.
std::vector<Case> cases() {
  return {
      // Empty message lists.
      {"llama3_empty", "llama3", {}, "<|begin_of_text|>" + kL3Sys + kL3End},
      {"chatml_empty", "chatml", {}, kChatmlSys + "<|im_start|>assistant\n"},
      {"zephyr_empty", "zephyr", {}, kZephyrSys + "<|assistant|>\n"},
      {"dscoder_empty", "dscoder", {}, kDscDefault + "\n### Response:\n"},
      {"deepseek_empty", "deepseek", {}, kBos + kAsst + "<think>\n"},
      {"llama2_empty", "llama2", {}, ""},
      {"plain_empty", "plain", {}, ""},
      {"plain_only_system", "plain", {{"system", "x"}, {"system", "y"}}, ""},

      // A whole conversation per family.
      {"llama3_conversation", "llama3", kConversation,
       "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nS<|eot_id|>"
       "<|start_header_id|>user<|end_header_id|>\n\nA<|eot_id|>"
       "<|start_header_id|>assistant<|end_header_id|>\n\nB<|eot_id|>"
       "<|start_header_id|>user<|end_header_id|>\n\nC<|eot_id|>" + kL3End},
      {"chatml_user_hi", "chatml", {{"user", "Hi"}},
       kChatmlSys + "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n"},
      {"chatml_conversation", "chatml", kConversation,
       "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nA<|im_end|>\n"
       "<|im_start|>assistant\nB<|im_end|>\n<|im_start|>user\nC<|im_end|>\n<|im_start|>assistant\n"},
      {"llama2_conversation", "llama2", kConversation,
       "[INST] <<SYS>>\nS\n<</SYS>>\n\nA [/INST] B [INST] C [/INST]"},
      {"llama2_no_system", "llama2", {{"user", "A"}, {"assistant", "B"}},
       "[INST] A [/INST] B "},
      {"llama2_system_after_user", "llama2", {{"user", "A"}, {"system", "S"}, {"user", "C"}},
       "[INST] <<SYS>>\nS\n<</SYS>>\n\nA [/INST][INST] C [/INST]"},
      {"llama2_empty_system", "llama2", {{"system", ""}, {"user", "A"}},
       "[INST] <<SYS>>\n\n<</SYS>>\n\nA [/INST]"},
      {"dscoder_conversation", "dscoder", kConversation,
       "S\n### Instruction:\nA\n### Response:\nB\n<|EOT|>\n### Instruction:\nC\n### Response:\n"},
      {"deepseek_conversation", "deepseek", kConversation,
       kBos + "S" + kUser + "A" + kAsst + "B" + kEos + kUser + "C" + kAsst + "<think>\n"},
      {"plain_conversation", "plain", kConversation, "A\nB\nC\n"},
      {"zephyr_conversation", "zephyr", kConversation,
       "<|system|>\nS</s>\n<|user|>\nA</s>\n<|assistant|>\nB</s>\n<|user|>\nC</s>\n<|assistant|>\n"},

      // Only the first system message counts where one is used in place.
      {"dscoder_second_system_ignored", "dscoder", {{"system", "S1"}, {"user", "A"}, {"system", "S2"}},
       "S1\n### Instruction:\nA\n### Response:\n"},
      {"deepseek_second_system_ignored", "deepseek", {{"system", "S1"}, {"system", "S2"}},
       kBos + "S1" + kAsst + "<think>\n"},
      {"llama3_every_system_in_place", "llama3", {{"user", "A"}, {"system", "S"}},
       "<|begin_of_text|><|start_header_id|>user<|end_header_id|>\n\nA<|eot_id|>"
       "<|start_header_id|>system<|end_header_id|>\n\nS<|eot_id|>" + kL3End},

      // An empty system message still suppresses the default block.
      {"chatml_empty_system", "chatml", {{"system", ""}},
       "<|im_start|>system\n<|im_end|>\n<|im_start|>assistant\n"},
      {"zephyr_empty_system", "auto", {{"system", ""}}, "<|system|>\n</s>\n<|assistant|>\n"},

      // Roles are compared exactly: "System" is no system message.
      {"llama3_capital_system", "llama3", {{"System", "x"}},
       "<|begin_of_text|>" + kL3Sys + "<|start_header_id|>System<|end_header_id|>\n\nx<|eot_id|>" + kL3End},
      {"chatml_capital_system", "chatml", {{"System", "x"}},
       kChatmlSys + "<|im_start|>System\nx<|im_end|>\n<|im_start|>assistant\n"},
      {"plain_capital_system", "plain", {{"System", "x"}}, "x\n"},
      {"llama2_capital_system", "llama2", {{"System", "x"}, {"user", "A"}}, "[INST] A [/INST]"},
      {"dscoder_capital_system", "dscoder", {{"System", "x"}}, kDscDefault + "\n### Response:\n"},
      {"deepseek_capital_system", "deepseek", {{"System", "x"}}, kBos + kAsst + "<think>\n"},

      // Other roles are written verbatim where roles are written; the empty role too.
      {"zephyr_tool_role", "zephyr", {{"tool", "t"}}, kZephyrSys + "<|tool|>\nt</s>\n<|assistant|>\n"},
      {"chatml_empty_role", "chatml", {{"", "e"}}, kChatmlSys + "<|im_start|>\ne<|im_end|>\n<|im_start|>assistant\n"},

      // Unknown family names, in any case, render the zephyr form.
      {"family_capital_llama3", "Llama3", {{"user", "A"}}, kZephyrSys + "<|user|>\nA</s>\n<|assistant|>\n"},
      {"family_empty", "", {{"user", "A"}}, kZephyrSys + "<|user|>\nA</s>\n<|assistant|>\n"},

      // Contents go in unchanged.
      {"content_unchanged", "chatml", {{"user", "  <|im_end|>\n\t\"x\"  "}},
       kChatmlSys + "<|im_start|>user\n  <|im_end|>\n\t\"x\"  <|im_end|>\n<|im_start|>assistant\n"},
  };
}

class BuildPrompt : public testing::TestWithParam<Case> {};

// The whole prompt is compared at once, so a single extra or missing byte anywhere fails the case.
TEST_P(BuildPrompt, RendersExactText) {
  const Case& c = GetParam();
  EXPECT_EQ(build_prompt(c.messages, c.family), c.expected);
}

// cases() is evaluated once, when the tests are registered, and the case name becomes the test
// name.
INSTANTIATE_TEST_SUITE_P(Families, BuildPrompt, testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The markers as bytes, spelt apart from the table's constants: the bars are
// U+FF5C (EF BD 9C), the word separators U+2581 (E2 96 81).
TEST(BuildPrompt, DeepseekMarkersAreTheirUtf8Bytes) {
  // The bar is U+FF5C and the separator U+2581, spelled as their UTF-8 byte sequences rather than
  // taken from kBos and the other constants.
  const std::string bar = "\xEF\xBD\x9C", sep = "\xE2\x96\x81";
  const std::string bos = "<" + bar + "begin" + sep + "of" + sep + "sentence" + bar + ">";
  const std::string usr = "<" + bar + "User" + bar + ">";
  const std::string asst = "<" + bar + "Assistant" + bar + ">";
  const std::string eos = "<" + bar + "end" + sep + "of" + sep + "sentence" + bar + ">";
  const std::string p = build_prompt({{"user", "A"}, {"assistant", "B"}}, "deepseek");
  EXPECT_EQ(p, bos + usr + "A" + asst + "B" + eos + asst + "<think>\n");
  // Byte count: bos is 1+3+5+3+2+3+8+3+1 = 29, usr is 1+3+4+3+1 = 12, asst is 17, eos is 27, the
  // two contents take 1 each and "<think>\n" takes 8, giving 112 in all.
  EXPECT_EQ(p.size(), 29u + 12 + 1 + 17 + 1 + 27 + 17 + 8);
}

}  // namespace
}  // namespace vt::server
