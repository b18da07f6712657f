/*
 * Renders chat messages into one prompt string in one of several chat-template formats;
 * build_prompt picks the format by family name and each builder walks the messages in list order.
 * system_message finds only the first system message. Some formats add a default system text when
 * there is none, and every format but llama2 and plain ends by opening an assistant turn for the
 * model to continue.
 */
#include "server/chat/templates.hpp"

#include <algorithm>

namespace vt::server {

namespace {

const Message* system_message(const std::vector<Message>& messages) {
  auto it = std::find_if(messages.begin(), messages.end(),
                         [](const Message& m) { return m.role == "system"; });
  return it == messages.end() ? nullptr : &*it;
}

std::string llama3(const std::vector<Message>& messages) {
  std::string out = "<|begin_of_text|>";
  // The default system turn appears only when the list has none; a given system message is emitted
  // in place like any other role.
  if (!system_message(messages))
    out += "<|start_header_id|>system<|end_header_id|>\n\nYou are a helpful assistant.<|eot_id|>";
  for (const auto& m : messages)
    out += "<|start_header_id|>" + m.role + "<|end_header_id|>\n\n" + m.content + "<|eot_id|>";
  return out + "<|start_header_id|>assistant<|end_header_id|>\n\n";
}

std::string chatml(const std::vector<Message>& messages) {
  std::string out;
  if (!system_message(messages)) out += "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n";
  for (const auto& m : messages) out += "<|im_start|>" + m.role + "\n" + m.content + "<|im_end|>\n";
  return out + "<|im_start|>assistant\n";
}

std::string llama2(const std::vector<Message>& messages) {
  const Message* sys = system_message(messages);
  std::string out;
  bool first_user = true;
  for (const auto& m : messages) {
    // Roles other than user and assistant are dropped; the system text enters only through sys.
    if (m.role == "user") {
      // The system block rides with the first user turn, wherever the system
      // message stands in the list.
      if (first_user && sys)
        out += "[INST] <<SYS>>\n" + sys->content + "\n<</SYS>>\n\n" + m.content + " [/INST]";
      else
        out += "[INST] " + m.content + " [/INST]";
      first_user = false;
    } else if (m.role == "assistant") {
      out += " " + m.content + " ";
    }
  }
  return out;
}

std::string dscoder(const std::vector<Message>& messages) {
  const Message* sys = system_message(messages);
  // Only user and assistant turns are written after the system text; other roles drop out.
  std::string out = sys ? sys->content
                        : "You are an AI programming assistant. Answer the user's coding question.";
  out += "\n";
  for (const auto& m : messages) {
    if (m.role == "user")
      out += "### Instruction:\n" + m.content + "\n";
    else if (m.role == "assistant")
      out += "### Response:\n" + m.content + "\n<|EOT|>\n";
  }
  return out + "### Response:\n";
}

std::string deepseek(const std::vector<Message>& messages) {
  const Message* sys = system_message(messages);
  std::string out = "<｜begin▁of▁sentence｜>";
  if (sys) out += sys->content;
  for (const auto& m : messages) {
    if (m.role == "user")
      out += "<｜User｜>" + m.content;
    else if (m.role == "assistant")
      out += "<｜Assistant｜>" + m.content + "<｜end▁of▁sentence｜>";
  }
  // The opened assistant turn starts with a think tag, so the model continues inside it.
  return out + "<｜Assistant｜><think>\n";
}

std::string plain(const std::vector<Message>& messages) {
  std::string out;
  for (const auto& m : messages)
    if (m.role != "system") out += m.content + "\n";
  return out;
}

std::string zephyr(const std::vector<Message>& messages) {
  std::string out;
  if (!system_message(messages)) out += "<|system|>\nYou are a helpful assistant.</s>\n";
  for (const auto& m : messages) out += "<|" + m.role + "|>\n" + m.content + "</s>\n";
  return out + "<|assistant|>\n";
}

}  // namespace

std::string build_prompt(const std::vector<Message>& messages, std::string_view family) {
  if (family == "llama3") return llama3(messages);
  if (family == "chatml") return chatml(messages);
  if (family == "llama2") return llama2(messages);
  if (family == "dscoder") return dscoder(messages);
  if (family == "deepseek") return deepseek(messages);
  if (family == "plain") return plain(messages);
  // Any other family name, "zephyr" included, gets the zephyr format.
  return zephyr(messages);
}

}  // namespace vt::server
