// Decodes arbitrary bytes as the message a second launch hands over. Text with
// the cwd separator is split losslessly (encoding the parts gives the bytes
// back); text without it is no message (an empty cwd and one empty argument).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/single_instance/single_instance_service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  folian::SecondLaunchMessage message = folian::decode_second_launch_message(text);
  if (message.args.empty()) std::abort();
  if (text.find(std::string_view("\0\0", 2)) == std::string_view::npos) {
    if (!message.cwd.empty() || message.args.size() != 1 || !message.args[0].empty()) std::abort();
  } else if (folian::encode_second_launch_message(message) != text) {
    std::abort();
  }
  return 0;
}
