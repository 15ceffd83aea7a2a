#!/bin/sh
# A man page passes when groff renders it with every warning on and says nothing.
warnings=$(groff -man -ww -z "$1" 2>&1) || { echo "$warnings"; exit 1; }
[ -z "$warnings" ] || { echo "$warnings"; exit 1; }
