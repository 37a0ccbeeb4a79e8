// SPDX-License-Identifier: MIT
// Ids of the module's resources: the controls of the dialog template NOISEDLG
// and the string of the filter's name. The resource script and the dialog code
// both take them from here, so a renumbered id moves in both at once. The
// resource compiler reads this file as well: #define lines and nothing else.
#pragma once

#define IDC_STRENGTH 100       // edit: the strength as decimal text
#define IDC_STRENGTH_SPIN 101  // vertical scroll bar: the strength's arrows
#define IDC_STANDARD 200       // auto radio button: standard noise
#define IDC_BRIGHTNESS 201     // auto radio button: brightness noise
#define IDC_LABEL (-1)         // the static texts, which nothing looks up

#define IDS_FILTER_NAME 100
