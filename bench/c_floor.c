/* The fewest system calls that create an archive's tree: the gzip tar read
 * with zlib, each directory made with mkdirat, each file created with openat,
 * filled with write and closed, all relative to a descriptor of the
 * destination, a directory's parents made only when one is found missing.  It checks nothing: a floor to measure against, not an
 * extractor.  Usage: c_floor ARCHIVE DESTINATION (an existing directory). */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

static char block[1 << 20];
static char name[8192];
static char pending[8192];

static long octal(const char *field, int size) {
    long value = 0;
    for (int i = 0; i < size && field[i]; i++) {
        if (field[i] >= '0' && field[i] <= '7') {
            value = value * 8 + (field[i] - '0');
        }
    }
    return value;
}

static int take(gzFile in, char *into, long size) {
    while (size > 0) {
        int step = size > (long)sizeof block ? (int)sizeof block : (int)size;
        int got = gzread(in, into ? into : block, (unsigned)step);
        if (got <= 0) {
            return -1;
        }
        if (into) {
            into += got;
        }
        size -= got;
    }
    return 0;
}

/* Every directory above `path`, made top down (those that exist fail). */
static void parents(int root, char *path) {
    for (char *p = strchr(path, '/'); p; p = strchr(p + 1, '/')) {
        *p = 0;
        mkdirat(root, path, 0777);
        *p = '/';
    }
}

int main(int argc, char **argv) {
    if (argc != 3) {
        return 2;
    }
    gzFile in = gzopen(argv[1], "rb");
    int root = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!in || root < 0) {
        return 1;
    }
    gzbuffer(in, 1 << 17);
    char header[512];
    for (;;) {
        if (take(in, header, 512) || !header[0]) {
            break;
        }
        long size = octal(header + 124, 12);
        long padded = (size + 511) / 512 * 512;
        char type = header[156];
        if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
            char *body = malloc((size_t)padded + 1);
            if (!body || take(in, body, padded)) {
                return 1;
            }
            body[padded] = 0;
            if (type == 'L') {
                snprintf(pending, sizeof pending, "%s", body);
            } else if (type == 'x') {
                char *path = strstr(body, " path=");
                if (path) {
                    char *end = strchr(path, '\n');
                    if (end) {
                        *end = 0;
                    }
                    snprintf(pending, sizeof pending, "%s", path + 6);
                }
            }
            free(body);
            continue;
        }
        if (pending[0]) {
            snprintf(name, sizeof name, "%s", pending);
            pending[0] = 0;
        } else if (header[345]) {
            snprintf(name, sizeof name, "%.155s/%.100s", header + 345, header);
        } else {
            snprintf(name, sizeof name, "%.100s", header);
        }
        size_t length = strlen(name);
        while (length > 0 && name[length - 1] == '/') {
            name[--length] = 0;
        }
        /* Parents are made only when the first try finds one missing. */
        if (type == '5') {
            if (mkdirat(root, name, 0777) != 0 && errno == ENOENT) {
                parents(root, name);
                mkdirat(root, name, 0777);
            }
            continue;
        }
        int fd = openat(root, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno == ENOENT) {
            parents(root, name);
            fd = openat(root, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        }
        if (fd < 0) {
            return 1;
        }
        for (long left = size; left > 0;) {
            int step = left > (long)sizeof block ? (int)sizeof block : (int)left;
            if (take(in, block, step) || write(fd, block, (size_t)step) != step) {
                return 1;
            }
            left -= step;
        }
        close(fd);
        if (take(in, NULL, padded - size)) {
            return 1;
        }
    }
    return 0;
}
