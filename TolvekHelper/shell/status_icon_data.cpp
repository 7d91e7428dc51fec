// Made by status_icon.py; edit that script, not this file.
#include "TolvekHelper/shell/status_menu.hpp"

namespace tolvek::StatusIconData {

const std::string_view png1x =
    "iVBORw0KGgoAAAANSUhEUgAAABIAAAASCAYAAABWzo5XAAAAoElEQVR42r3UWw2AMAwFUCQgoRKQgBSk1AESkFIJk4AEJMA+"
    "2qRpRrk8Asn9abeTZk3omLn7IsihWfMKWmp2zfIUMsS+FGsV+5qiFydXn7RW9EwKnSGX2B0kxaw5OESATYrDBoOoZtOsARpd"
    "bwzQ6npkkKgsAWK3fg6Qv0OtkdGJJNuaNN4Iqv0KcXgfGCr6HlkKAu1gUoiAaSx0938E5QBmqzjrj/0niAAAAABJRU5ErkJg"
    "gg==";

const std::string_view png2x =
    "iVBORw0KGgoAAAANSUhEUgAAACQAAAAkCAYAAADhAJiYAAABGUlEQVR42u3Y0Q2EIAwAUEZwFEZwlI7SDRiBURyBERzBETxN"
    "uOSuR7VCQaNn0uQ+pD4LR1WDiOZKYe4KghiXAPkl5hj+TFBHMJ+orjVovWBIYN4RclFaGBejGKWBAbK4i1BHMHaJcQPDocY4"
    "VhW0JpwEGA41SVE5mPV3LxjXJ8bZUlBW0pKbMTXKXjLdUsyYiTn6hzASzKzUp0R56SDH7LwoqMBeBZHJ7TiQ32gFuAEJZCO0"
    "B0FfTZkrpyfV4kCB6WN7IJcoAHAgn0iATHW4O7Y7IEzMCtApow9ZLUA/15UuQu0pw5yNESsu6mog9fP+oEeCQNjzmoGkL4pN"
    "QZJQBQ1YfgyaIO3IAkFFEGDmQz6g/gGP/D50X9ALf9vhR3bhpZEAAAAASUVORK5CYII=";

}  // namespace tolvek::StatusIconData
