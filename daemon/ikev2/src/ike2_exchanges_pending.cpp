// The exchanges whose classes are not registered yet: each registration moves to its exchange's own file as the
// exchange class lands, and leaves this file.
#include <ikev2/ike2_exchanges.h>

void ike2_register_intermediate_exchange() {}
