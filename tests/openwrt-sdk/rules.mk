# Stand-in for an OpenWrt SDK's rules.mk, enough to read a recipe here
# (tests/check_openwrt_recipe.sh): the target flags a MIPS 24Kc target's
# SDK gives, less -msoft-float and -mips16, as the Debian libraries the
# desk build stands on are hard float.
TARGET_CFLAGS ?= -Os -pipe -mno-branch-likely -mips32r2 -mtune=24kc -fno-caller-saves -fno-plt
TARGET_CXXFLAGS ?= $(TARGET_CFLAGS)
TARGET_LDFLAGS ?=
