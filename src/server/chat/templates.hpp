// Chat templates: one prompt text from the messages of a chat request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vt::server {

struct Message {
  std::string role;
  std::string content;
};

// Renders the messages in the template of `family` ("llama3", "chatml",
// "llama2", "dscoder", "deepseek", "plain"; any other name renders the zephyr
// form). Every marker a model expects is written into the text, because the
// prompt is tokenised without added special tokens. Contents go in unchanged.
std::string build_prompt(const std::vector<Message>& messages, std::string_view family);

}  // namespace vt::server
