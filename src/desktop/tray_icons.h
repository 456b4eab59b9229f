#pragma once

// The tray picture: where it is found, and its installation into the user's
// hicolor icon theme so that an indicator can name it "harkwell".

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hk::desktop {

// The icon name under which the picture is installed.
inline constexpr const char* LINUX_TRAY_THEME_ICON_NAME = "harkwell";

// The theme index written beside the installed pictures.
std::string hicolor_index_theme_content();

// "resources/Harkwell.png" under the first of `bases` where it exists.
std::optional<std::filesystem::path> find_tray_png(const std::vector<std::filesystem::path>& bases);

// The general tray's picture: "Harkwell.ico" in the working directory, else
// "resources/Harkwell.ico" under the first of `bases` that has it (an
// installed program runs from any directory); the plain name when none has it.
std::filesystem::path find_tray_ico(const std::vector<std::filesystem::path>& bases);

// Where to look, in order: the packaged data directory (only a packaged build
// has one), the directory of the program, the working directory.
std::vector<std::filesystem::path> tray_png_bases(const std::filesystem::path& executable);

// "~/.local/share/icons" of the user running the program.
std::filesystem::path user_icons_dir();

// Copies the picture into the five size directories of `hicolor_dir` as
// "<icon_name>.png" and writes its index.theme unless one is there already;
// then updates the theme's cache (failures there are ignored). Returns whether
// the picture is installed.
bool install_png_user_icons(const std::filesystem::path& png,
                            const std::filesystem::path& hicolor_dir,
                            const std::string& icon_name = LINUX_TRAY_THEME_ICON_NAME);

}  // namespace hk::desktop
