// The store's file: read when it changed, written whole (temporary file and
// rename) under a cross-process lock after an edit.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/file.h"
#include "platform/registry_internal.h"

namespace {

std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

// Creates the missing folders of path's parent, each private to the user.
bool MakeParentFolders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// The store's cross-process lock, held for the span of one edit.
class StoreLock {
public:
    explicit StoreLock(const std::string& storePath) {
        m_fd = open((storePath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0) return;
        while (flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~StoreLock() {
        if (m_fd >= 0) close(m_fd);  // closing drops the lock
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    int m_fd = -1;
};

}  // namespace

std::string RegistryStorePath() {
    if (const char* file = std::getenv("ORVET_REGISTRY_FILE"); file && *file) return file;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
        return std::string(config) + "/orvet/registry.txt";
    const std::string home = HomeFolder();
    return home.empty() ? std::string() : home + "/.config/orvet/registry.txt";
}

namespace registry_internal {

void Store::Refresh() {
    const std::string path = RegistryStorePath();
    FileIdentity identity;
    std::string content;
    std::string problem;
    if (!path.empty()) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno != ENOENT) problem = std::strerror(errno);
        } else {
            struct stat info {};
            if (fstat(fd, &info) == 0) identity = FileIdentity::Of(info);
            const bool unchanged = m_loaded && path == m_path && identity == m_identity;
            if (!unchanged && !ReadAll(fd, content)) problem = std::strerror(errno);
            close(fd);
            if (unchanged) return;
        }
    }
    if (!identity.exists && m_loaded && path == m_path && !m_identity.exists &&
        problem.empty() == (m_state != LoadState::kUnreadable))
        return;
    Load(path, identity, std::move(content), problem);
}

LONG Store::Edit(const std::function<LONG(MemoryTree&)>& edit) {
    const std::string path = RegistryStorePath();
    std::optional<StoreLock> lock;
    if (!path.empty() && access(FolderOf(path).c_str(), F_OK) == 0) lock.emplace(path);
    Refresh();
    MemoryTree draft = m_tree.Clone();
    if (const LONG result = edit(draft); result != static_cast<LONG>(ERROR_SUCCESS)) return result;
    std::string serialized = Serialize(draft);
    if (serialized == m_serialized) return ERROR_SUCCESS;
    if (!Write(serialized)) return ERROR_CANTWRITE;
    m_tree = std::move(draft);
    m_serialized = std::move(serialized);
    return ERROR_SUCCESS;
}

void Store::Load(const std::string& path, const FileIdentity& identity, std::string content,
                 const std::string& problem) {
    m_path = path;
    m_identity = identity;
    m_loaded = true;
    m_corruptBytes.clear();
    MemoryTree tree;
    if (!problem.empty()) {
        m_state = LoadState::kUnreadable;
        Report(problem);
    } else if (!identity.exists) {
        m_state = LoadState::kMissing;
    } else if (std::string reason; !Parse(content, tree, &reason)) {
        m_state = LoadState::kCorrupt;
        m_corruptBytes = std::move(content);
        tree = MemoryTree();
        Report(reason);
    } else {
        m_state = LoadState::kGood;
    }
    m_tree = std::move(tree);
    m_serialized = Serialize(m_tree);
}

std::string Store::FolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool Store::ReadAll(int fd, std::string& content) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return true;
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

void Store::Report(const std::string& reason) const {
    std::fprintf(stderr, "registry store %s is unreadable, treated as empty: %s\n", m_path.c_str(),
                 reason.c_str());
    std::fflush(stderr);
}

bool Store::Write(const std::string& serialized) {
    if (m_path.empty() || m_state == LoadState::kUnreadable)
        return false;  // never over what we could not read
    if (!MakeParentFolders(m_path)) return false;
    if (m_state == LoadState::kCorrupt) {
        // The damaged file is kept beside the new one, for whoever wants to mend it.
        AtomicFileWriter backup(m_path + ".corrupt");
        if (!backup.Write(m_corruptBytes) || !backup.Commit()) return false;
    }
    AtomicFileWriter writer(m_path);
    if (!writer.Write(serialized) || !writer.Commit()) return false;
    struct stat info {};
    m_identity = stat(m_path.c_str(), &info) == 0 ? FileIdentity::Of(info) : FileIdentity();
    m_state = LoadState::kGood;
    m_corruptBytes.clear();
    return true;
}

Store& TheStore() {
    static auto* store = new Store;  // never destroyed: keys may be used during static teardown
    return *store;
}

}  // namespace registry_internal
