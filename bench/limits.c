/*
 * The machine's own limits for two workloads, with no server work at all;
 * bench/runner.py compiles it (cc -O2 -pthread) into its temporary folder.
 *
 *   limits http PORT        answers every request on 127.0.0.1:PORT with the
 *                           same 4 KiB body from memory: no file, no log, one
 *                           epoll loop per CPU it may run on, each with a
 *                           listening socket of its own (SO_REUSEPORT)
 *   limits send FILE PORT   answers one connection after another: reads a
 *                           request's header, sends a head and the whole
 *                           FILE with sendfile(2) in pieces of 256 KiB on a
 *                           non-blocking socket, then closes
 *
 * A request is whatever ends with an empty line: bodies are not read, which
 * the GETs it is used with do not have. The loads are the workloads' own:
 * wrk for the first, curl to /dev/null for the second.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#define BODY 4096
#define MAX_FDS 65536
/* sendfile pieces: a call of a gigabyte holds the socket for tens of ms. */
#define PIECE (256u << 10)

static char answer[256 + BODY];
static size_t answer_len;
static int port;

/* Per descriptor: how much of "\r\n\r\n" the last bytes matched, and the
 * answers still owed (whole ones, and how far into the first one the last
 * short send got). Each descriptor belongs to one loop. */
struct conn {
  int matched;
  long owed;
  size_t sent;
};
static struct conn conns[MAX_FDS];

static void die(const char* what) {
  perror(what);
  exit(1);
}

static int listener(int reuse_port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) die("socket");
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (reuse_port && setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) < 0)
    die("SO_REUSEPORT");
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, (struct sockaddr*)&a, sizeof a) < 0) die("bind");
  if (listen(s, 4096) < 0) die("listen");
  if (reuse_port) fcntl(s, F_SETFL, O_NONBLOCK);
  return s;
}

static void drop(int ep, int fd) {
  epoll_ctl(ep, EPOLL_CTL_DEL, fd, NULL);
  close(fd);
}

/* Sends what fd is owed; 0 when all went, 1 when the socket is full. */
static int flush(int fd) {
  struct conn* c = &conns[fd];
  while (c->owed > 0) {
    ssize_t n = send(fd, answer + c->sent, answer_len - c->sent, MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN ? 1 : -1;
    c->sent += (size_t)n;
    if (c->sent == answer_len) {
      c->sent = 0;
      c->owed--;
    }
  }
  return 0;
}

static void serve(int ep, int fd, unsigned events) {
  struct conn* c = &conns[fd];
  if (events & EPOLLIN) {
    char buf[16384];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        drop(ep, fd);
        return;
      }
      if (n < 0) break;
      static const char end[] = "\r\n\r\n";
      for (ssize_t i = 0; i < n; i++) {
        if (buf[i] == end[c->matched])
          c->matched++;
        else
          c->matched = buf[i] == '\r';
        if (c->matched == 4) {
          c->matched = 0;
          c->owed++;
        }
      }
      if ((size_t)n < sizeof buf) break;
    }
  }
  int full = flush(fd);
  if (full < 0) {
    drop(ep, fd);
    return;
  }
  struct epoll_event ev = {.events = EPOLLIN | (full ? EPOLLOUT : 0), .data.fd = fd};
  if (full || (events & EPOLLOUT)) epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
}

static void* loop(void* arg) {
  (void)arg;
  int ls = listener(1);
  int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = ls};
  epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
  struct epoll_event got[256];
  for (;;) {
    int n = epoll_wait(ep, got, 256, -1);
    for (int i = 0; i < n; i++) {
      int fd = got[i].data.fd;
      if (fd != ls) {
        serve(ep, fd, got[i].events);
        continue;
      }
      for (;;) {
        int c = accept4(ls, NULL, NULL, SOCK_NONBLOCK);
        if (c < 0) break;
        if (c >= MAX_FDS) {
          close(c);
          continue;
        }
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        conns[c] = (struct conn){0};
        struct epoll_event cev = {.events = EPOLLIN, .data.fd = c};
        epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
      }
    }
  }
  return NULL;
}

static int http(void) {
  answer_len = (size_t)snprintf(answer, sizeof answer,
                                "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                "Content-Length: %d\r\n\r\n",
                                BODY);
  memset(answer + answer_len, 'x', BODY);
  answer_len += BODY;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) < 0) die("sched_getaffinity");
  int loops = CPU_COUNT(&set);
  for (int i = 1; i < loops; i++) {
    pthread_t t;
    if (pthread_create(&t, NULL, loop, NULL)) die("pthread_create");
  }
  loop(NULL);
  return 0;
}

/* Reads until the end of a request's header; 0 when the peer went first. */
static int read_header(int c) {
  char buf[4096];
  int matched = 0;
  static const char end[] = "\r\n\r\n";
  for (;;) {
    ssize_t n = recv(c, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    for (ssize_t i = 0; i < n; i++) {
      matched = buf[i] == end[matched] ? matched + 1 : buf[i] == '\r';
      if (matched == 4) return 1;
    }
  }
}

static int send_file(const char* path) {
  /* A client that leaves early ends only its own answer. */
  signal(SIGPIPE, SIG_IGN);
  int ls = listener(0);
  for (;;) {
    int c = accept(ls, NULL, NULL);
    if (c < 0) die("accept");
    if (!read_header(c)) {
      close(c);
      continue;
    }
    /* Little queued ahead of the wire, as tolmfsd has it: with megabytes
     * unsent, BBR's pacing costs this loopback much of its rate. */
    int lowat = 32768;
    setsockopt(c, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
    int f = open(path, O_RDONLY);
    if (f < 0) die(path);
    struct stat st;
    fstat(f, &st);
    char head[128];
    int len = snprintf(head, sizeof head,
                       "HTTP/1.1 200 OK\r\nContent-Length: %lld\r\nConnection: close\r\n\r\n",
                       (long long)st.st_size);
    if (send(c, head, (size_t)len, MSG_MORE | MSG_NOSIGNAL) == len) {
      off_t off = 0;
      fcntl(c, F_SETFL, O_NONBLOCK);
      while (off < st.st_size) {
        size_t want = (size_t)(st.st_size - off);
        if (want > PIECE) want = PIECE;
        ssize_t n = sendfile(c, f, &off, want);
        if (n < 0 && errno == EAGAIN) {
          struct pollfd p = {.fd = c, .events = POLLOUT};
          poll(&p, 1, -1);
          continue;
        }
        if (n <= 0) break;
      }
    }
    close(f);
    close(c);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && !strcmp(argv[1], "http")) {
    port = atoi(argv[2]);
    return http();
  }
  if (argc == 4 && !strcmp(argv[1], "send")) {
    port = atoi(argv[3]);
    return send_file(argv[2]);
  }
  fprintf(stderr, "usage: limits http PORT | limits send FILE PORT\n");
  return 2;
}
