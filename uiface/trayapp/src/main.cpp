// trayapp: the graphical front end of tunneld, one per user session.
#include "entry.h"

int main(int argc, char** argv) { return trayapp::run(argc, argv); }
