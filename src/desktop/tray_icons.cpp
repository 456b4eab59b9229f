/*
 * Finds the tray picture on disk and installs the PNG into a user hicolor icon theme.
 * tray_png_bases gives the search directories, which find_tray_png and find_tray_ico walk in
 * order. install_png_user_icons copies the picture into one directory per size in kSizes, creates
 * index.theme only when absent, and then refreshes the icon cache with gtk-update-icon-cache. The
 * index text lists the same sizes as kSizes, so the two must change together.
 */
#include "desktop/tray_icons.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "app/log.h"
#include "util/process.h"

namespace hk::desktop {

namespace fs = std::filesystem;

namespace {

// Each size becomes an "NxN/apps" directory; the list must match the Directories line of the
// index.
constexpr std::array<const char*, 5> kSizes = {"16", "22", "24", "32", "48"};
// Upper bound, in seconds, on the gtk-update-icon-cache run.
constexpr double kIconCacheTimeoutSeconds = 15.0;

// Copies with the source's access and modification times.
void copy_keeping_times(const fs::path& from, const fs::path& to) {
    // The copy does not carry the source's times, so they are read with stat and set on the copy
    // with utimensat.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), from.string());
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) {
        throw std::system_error(errno, std::generic_category(), to.string());
    }
}

// Creates the file only when there is none: an existing index is never replaced.
void write_new_file(const fs::path& path, const std::string& text) {
    // O_EXCL makes the open fail with EEXIST when the file already exists, even if another process
    // created it a moment ago; the caller treats that as success.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            // A write interrupted by a signal is retried.
            if (errno == EINTR) continue;
            // errno is saved because close may overwrite it.
            int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category(), path.string());
        }
        // A short write continues from where it stopped until every byte is written.
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), path.string());
}

}  // namespace

std::string hicolor_index_theme_content() {
    std::string text =
        "[Icon Theme]\n"
        "Name=Hicolor\n"
        "Comment=Harkwell tray icons\n"
        "Directories=16x16/apps,22x22/apps,24x24/apps,32x32/apps,48x48/apps\n"
        "Hidden=true\n";
    for (const char* size : kSizes) {
        // For "16" this appends a "[16x16/apps]" section with Size=16, Context=Applications and
        // Type=Fixed.
        text += fmt::format("\n[{0}x{0}/apps]\nSize={0}\nContext=Applications\nType=Fixed\n", size);
    }
    return text;
}

namespace {

std::optional<fs::path> find_resource(const std::vector<fs::path>& bases, const char* name) {
    for (const auto& base : bases) {
        fs::path candidate = base / "resources" / name;
        std::error_code ec;
        // The error_code overloads make an unreadable path count as absent instead of throwing;
        // the match is returned as an absolute path.
        if (fs::is_regular_file(candidate, ec)) return fs::absolute(candidate, ec);
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> find_tray_png(const std::vector<fs::path>& bases) {
    return find_resource(bases, "Harkwell.png");
}

fs::path find_tray_ico(const std::vector<fs::path>& bases) {
    const fs::path here = "Harkwell.ico";
    std::error_code ec;
    // The working directory is checked first, and a match there is returned as the relative name.
    if (fs::is_regular_file(here, ec)) return here;
    // When no base has the file, the bare name is returned anyway.
    return find_resource(bases, "Harkwell.ico").value_or(here);
}

std::vector<fs::path> tray_png_bases(const fs::path& executable) {
    std::vector<fs::path> bases;
    std::error_code ec;
    // canonical resolves symlinks to the real program location; if it fails, the plain absolute
    // path is used.
    fs::path exe = fs::canonical(executable, ec);
    if (ec) exe = fs::absolute(executable, ec);
    fs::path dir = exe.parent_path();
    // A package installs the program as bin/harkwell beside share/harkwell.
    if (dir.filename() == "bin") bases.push_back(dir.parent_path() / "share" / "harkwell");
    bases.push_back(dir);
    bases.push_back(fs::current_path(ec));
    return bases;
}

fs::path user_icons_dir() {
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset and the passwd entry is used; if that fails too, the result is
    // the relative ".local/share/icons".
    std::string h = home && *home ? home : "";
    if (h.empty()) {
        if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) h = pw->pw_dir;
    }
    return fs::path(h) / ".local" / "share" / "icons";
}

bool install_png_user_icons(const fs::path& png, const fs::path& hicolor_dir,
                            const std::string& icon_name) {
    std::error_code ec;
    // No picture, no installation: false before anything is created.
    if (!fs::is_regular_file(png, ec)) return false;
    int copied = 0;
    for (const char* size : kSizes) {
        fs::path dir = hicolor_dir / fmt::format("{0}x{0}", size) / "apps";
        // Each size is tried on its own; a failure is logged and the rest continue, and one
        // successful copy is enough.
        try {
            fs::create_directories(dir);
            copy_keeping_times(png, dir / (icon_name + ".png"));
            ++copied;
        } catch (const std::exception& e) {
            LOG_WARNING("{}",
                        app::with_details(
                            fmt::format("Could not install tray icon to {}", dir.string()), e));
        }
    }
    if (copied == 0) return false;

    fs::path index = hicolor_dir / "index.theme";
    // An existing index is never rewritten; it is only searched for "48x48/apps", and a missing
    // entry just logs a hint.
    if (fs::exists(index, ec)) {
        std::ifstream in(index);
        std::string existing((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
        if (existing.find("48x48/apps") == std::string::npos) {
            LOG_INFO(
                "The icon theme index {} does not list the tray icon sizes; the tray may show a "
                "generic icon",
                index.string());
        }
    } else {
        try {
            write_new_file(index, hicolor_index_theme_content());
        } catch (const std::system_error& e) {
            // file_exists means another process created the index first, which counts as success;
            // any other error returns false although pictures were copied.
            if (e.code() != std::errc::file_exists) {
                LOG_WARNING(
                    "{}", app::with_details(fmt::format("Could not write hicolor index.theme at {}",
                                                        index.string()),
                                            e));
                return false;
            }
        }
    }
    // The cache tool's outcome is not examined; true is returned once the pictures and index are
    // in place.
    util::run_and_wait({"gtk-update-icon-cache", "-f", "-t", hicolor_dir.string()}, true,
                       kIconCacheTimeoutSeconds);
    return true;
}

}  // namespace hk::desktop
