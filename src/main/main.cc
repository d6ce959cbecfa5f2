// The host executable: the embedded configuration and asset table, handed to
// the host's start-up with the GTK platform.
#include <span>
#include <string_view>

#include "main/host.h"
#include "platform/gtk/gtk_platform.h"

extern "C" const unsigned char folian_config_begin[];
extern "C" const unsigned char folian_config_end[];
extern "C" const unsigned char folian_assets_begin[];
extern "C" const unsigned char folian_assets_end[];

int main(int argc, char** argv) {
  folian::EmbeddedInputs inputs{
      std::string_view(reinterpret_cast<const char*>(folian_config_begin),
                       static_cast<std::size_t>(folian_config_end - folian_config_begin)),
      std::span<const unsigned char>(folian_assets_begin, folian_assets_end),
  };
  return folian::host_main(argc, argv, inputs, [] { return folian::platform::make_gtk_platform(); });
}
