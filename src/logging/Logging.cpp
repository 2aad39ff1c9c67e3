/*
 * Defines the three categories, each enabled from warnings up by default.
 */
#include "logging/Logging_p.h"

Q_LOGGING_CATEGORY(lcTq3Backend, "tq3.backend", QtWarningMsg)
Q_LOGGING_CATEGORY(lcTq3Device, "tq3.device", QtWarningMsg)
Q_LOGGING_CATEGORY(lcTq3Input, "tq3.input", QtWarningMsg)
