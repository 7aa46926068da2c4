// orvet-socket-activate: starts a program the way systemd starts a service of
// a socket unit with Accept=no, for checks outside systemd. It listens on a
// free loopback port (written to PORT_FILE), waits for the first client, and
// then becomes the program with the listening socket as descriptor 3,
// LISTEN_FDS=1 and LISTEN_PID its own pid.
//
// Usage: orvet-socket-activate PORT_FILE WAIT_SECONDS PROGRAM [ARGS...]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

int Fail(const char* what) {
    std::perror(what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fputs("usage: orvet-socket-activate PORT_FILE WAIT_SECONDS PROGRAM [ARGS...]\n", stderr);
        return 2;
    }
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return Fail("listen");
    const std::string portFile = argv[1];
    {
        std::ofstream out(portFile + ".new");
        out << ntohs(address.sin_port) << "\n";
    }
    if (std::rename((portFile + ".new").c_str(), portFile.c_str()) != 0) return Fail("port file");

    pollfd waiting{fd, POLLIN, 0};
    const int ready = poll(&waiting, 1, std::atoi(argv[2]) * 1000);
    if (ready <= 0) {
        std::fputs("orvet-socket-activate: no client came\n", stderr);
        return 1;
    }
    if (fd != 3 && dup2(fd, 3) != 3) return Fail("dup2");
    if (fd != 3) close(fd);
    setenv("LISTEN_FDS", "1", 1);
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    execvp(argv[3], argv + 3);
    return Fail("exec");
}
