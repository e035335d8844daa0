// The address-space, function and attribute words of the Metal Shading
// Language, defined away so that kernel source compiles as C++. Include it
// last, just before the kernel source, and nothing after it: the words are
// ordinary identifiers elsewhere.
#define kernel
#define device
#define constant const
#define thread
// [[buffer(0)]], [[texture(n)]], [[thread_position_in_grid]] become [[]].
#define buffer(n)
#define texture(n)
#define thread_position_in_grid
