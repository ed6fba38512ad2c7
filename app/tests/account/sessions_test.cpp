#include "account_test_support.h"
