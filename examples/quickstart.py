"""A first look at korvex_core's native core.

Shows how safetar judges archive member names before anything is written.
"""

from korvex_core.utils import safetar

NAMES = ["pkg/model.bin", "./pkg/./config.json", "../../etc/passwd", "/etc/shadow", "C:evil.exe",
         "pkg\\win.ini"]


def main():
    print("How safetar reads archive member names:")
    for name in NAMES:
        try:
            print(f"  {name!r:24} -> parts {safetar._parts(name)}")
        except ValueError as error:
            print(f"  {name!r:24} -> refused: {error}")


if __name__ == "__main__":
    main()
