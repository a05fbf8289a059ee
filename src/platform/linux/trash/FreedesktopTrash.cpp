#include "platform/linux/trash/FreedesktopTrash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <system_error>

#include "core/Paths.h"

namespace quorvel {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Each missing level is made private to the user, as freedesktop.org asks of the trash folders.
void makePrivateDirectories(const fs::path& path) {
    fs::path built;
    for (const fs::path& part : path) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
            fail(errno, "Can't create the Trash folder " + built.string());
    }
}

std::string percentEncoded(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || c == '.' || c == '~' || c == '/';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string localDeletionDate() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

FreedesktopTrash::FreedesktopTrash() : FreedesktopTrash(xdgDataHome() / "Trash") {}

FreedesktopTrash::FreedesktopTrash(fs::path trashDirectory) : directory_(std::move(trashDirectory)) {}

void FreedesktopTrash::moveToTrash(const fs::path& item) {
    std::error_code ec;
    fs::path original = fs::absolute(item, ec).lexically_normal();
    if (ec) fail(ec.value(), "Can't find " + item.string());
    if (!original.has_filename()) original = original.parent_path();
    if (fs::symlink_status(original, ec).type() == fs::file_type::not_found)
        fail(ENOENT, "Can't move " + original.filename().string() + " to the Trash");

    const fs::path files = directory_ / "files";
    const fs::path info = directory_ / "info";
    makePrivateDirectories(files);
    makePrivateDirectories(info);

    // Claim a name by creating its info file exclusively; "name", then "name.2", "name.3" ...
    const std::string base = original.filename().string();
    std::string name = base;
    fs::path infoFile;
    int fd = -1;
    for (int counter = 2;; ++counter) {
        infoFile = info / (name + ".trashinfo");
        if (fs::symlink_status(files / name, ec).type() == fs::file_type::not_found) {
            fd = ::open(infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) break;
            if (errno != EEXIST) fail(errno, "Can't write to the Trash");
        }
        name = base + "." + std::to_string(counter);
    }

    std::string record =
        "[Trash Info]\nPath=" + percentEncoded(original.string()) + "\nDeletionDate=" + localDeletionDate() + "\n";
    bool written = writeAll(fd, record);
    int writeError = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        writeError = errno;
    }
    if (!written) {
        ::unlink(infoFile.c_str());
        fail(writeError, "Can't write to the Trash");
    }
    if (std::rename(original.c_str(), (files / name).c_str()) != 0) {
        int error = errno;
        ::unlink(infoFile.c_str());
        fail(error, "Can't move " + base + " to the Trash");
    }
}

}  // namespace quorvel
