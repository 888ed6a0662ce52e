// statcon: the administrator's console monitor of tunneld.
#include "statcon.h"

int main(int argc, char** argv) { return statcon_main(argc, argv); }
