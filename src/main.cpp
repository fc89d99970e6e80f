#include "database.h"

int main() {
  // Opening the database creates the configuration directory, the schema and
  // the default settings.
  (void)brevora::get_database();
  return 0;
}
