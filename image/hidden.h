// Included ahead of every C and C++ source of the image: nothing is reached
// through a global offset table the compiler makes. The few objects that the
// image's own table holds are reached through it by name (image/got.h).
#pragma GCC visibility push(hidden)
