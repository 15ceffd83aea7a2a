// libtracefs's header, made to compile as C++: its inline histogram helpers
// pass an int where it declares an enum, which C allows and C++ does not.
// This overload, of C++ linkage and never called, takes those calls.
#pragma once

struct tracefs_instance;
struct tracefs_hist;
int tracefs_hist_command(tracefs_instance* instance, tracefs_hist* hist, int command);

extern "C" {
#include <tracefs/tracefs.h>
}
