// Where developers are told to get help, at the end of several solution texts. A build may set
// its own (cmake -DULKA_SUPPORT_CONTACT=...).
#ifndef ULKA_VEHICLE_SUPPORT_CONTACT_H
#define ULKA_VEHICLE_SUPPORT_CONTACT_H

#ifndef ULKA_SUPPORT_CONTACT
#define ULKA_SUPPORT_CONTACT "ulka-support@kro.example"
#endif

#endif  // ULKA_VEHICLE_SUPPORT_CONTACT_H
