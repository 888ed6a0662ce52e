// Bag::stealFrom(MLDoc&): the document's loaded text becomes the bag's buffer.
#include <basecore/bag.h>

#include <basecore/mldoc.h>

void Bag::stealFrom(MLDoc& doc) {
  int length = 0;
  char* text = doc.steal(length);
  stealFrom(text, text ? length : 0, text ? length : 0);
}
