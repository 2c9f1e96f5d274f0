// A stand-in for ricochet that echoes only the bytes it read, without the
// zero bytes up to 1024, and sleeps between events. What the tour shows of
// it must be what it really sent, not what ricochet would have sent.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) return 1;
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 5) != 0) return 1;
    std::vector<pollfd> fds = {{l, POLLIN, 0}};
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        for (size_t i = fds.size(); i-- > 1;) {
            if (!fds[i].revents) continue;
            char buf[1024];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                std::printf("close 0\n");
                close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<long>(i));
                continue;
            }
            std::printf("Read Data %.*s", static_cast<int>(n), buf);
            send(fds[i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        }
        if (fds[0].revents) {
            int c = accept(l, nullptr, nullptr);
            if (c >= 0) fds.push_back({c, POLLIN, 0});
        }
    }
}
