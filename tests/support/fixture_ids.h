/* UUID texts shared by the fixture plugins and the tests that load them. */
#ifndef FIXTURE_IDS_H
#define FIXTURE_IDS_H

#define UUID_ALPHA       "0f8fad5b-d9cb-469f-a165-70867728950e"
#define UUID_ALPHA_UPPER "0F8FAD5B-D9CB-469F-A165-70867728950E"
#define UUID_BETA        "7c9e6679-7425-40de-944b-e07fc1f90ae7"
#define UUID_GAMMA       "e4eaaaf2-d142-11e1-b3e4-080027620cdd"
#define UUID_DELTA       "16fd2706-8baf-433b-82eb-8c7fada847da"
#define UUID_EPSILON     "a3bb189e-8bf9-3888-9912-ace4e6543002"
#define UUID_ZETA        "c232ab00-9414-11ec-b3c8-9e6bdeced846"
#define UUID_OTHER       "886313e1-3b8a-5372-9b90-0c9aee199e5d"

#endif
