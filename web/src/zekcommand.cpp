/*
 * Turns the three words of an import or export command into a call. ParseCommand checks the word
 * count and the operation word, maps the object word to a row of FunctionTable, stores the archive
 * name in szFileName, and then calls the chosen handler. Any malformed command gets PrintUsage,
 * written to pOutputStream with a prefix that depends on bCGIApp. The two Unknown handlers fill
 * the table's second row, so an unrecognized object still reaches a handler.
 */
#include "zekcommand.h"

#include <cstdio>
#include <strings.h>

#include "zekoutput.h"
#include "zekstatus.h"
#include "zekstring.h"

// Rows follow ObjClass and columns follow Operation, so the enum values 0 and 1 are the indexes:
// "export Sonvey" calls [0][0], ExportMusicData, and "import Other" calls [1][1],
// ImportUnknownThing.
const Handler FunctionTable[2][2] = {
    {ExportMusicData, ImportMusicData},
    {ExportUnknownThing, ImportUnknownThing},
};

// Filled by ParseCommand before any handler runs; the music handlers archive into or import from
// this name rather than a parameter.
char szFileName[100];

namespace {

const char strCGILine[] = "<p> ";
const char strTextLine[] = "";
// Samples for the worked examples of the usage text.
#define ZEK_SAMPLE_ADDRESS "192.168.1.20"
#define ZEK_SAMPLE_SESSION "d5F5E1000_1A2B"

}  // namespace

void PrintUsage()
{
    FILE* out = pOutputStream;
    // In text mode the prefix is empty, so each line keeps only its leading newline.
    const char* strLine = bCGIApp ? strCGILine : strTextLine;
    fprintf(out, "%s\n Usage: \n\n", strLine);
    fprintf(out, "%s\n SonveyZekSupport [-vs] [fname] [import|export] [object]  ..\n", strLine);
    fprintf(out, "%s\nObject exportable thus far is  :   Sonvey\n", strLine);
    fprintf(out, "\n");
    fprintf(out, "%s\n The Format is ", strLine);
    fprintf(out, "%s\n For Creating Directory:  ", strLine);
    fprintf(out, "%s\n https://( QOV IPADDRESS)/QovAmp/cgi-bin/SonveyZekSupport?createdir=1 \n", strLine);
    fprintf(out,
            "%s\n For Exporting:\n https://( QOV IPADDRESS)/QovAmp/cgi-bin/SonveyZekSupport?cmd=( "
            "DirectoryName),/var/qx/cplcfg/(DirectoryName)/test.tar,export,Sonvey \n",
            strLine);
    fprintf(out,
            "%s\n For importing:%s\n https://( QOV IPADDRESS)/QovAmp/cgi-bin/SonveyZekSupport?cmd=( "
            "DirectoryName),/var/qx/cplcfg/(DirectoryName)/test.tar,import,Sonvey \n",
            strLine, strLine);
    fprintf(out,
            "%s\n For Cleaning the Directory:%s\n "
            "https:(QOV IPAddress)/QovAmp/cgi-bin/zeksupprt?cleanup=(DirectoryName) \n\n",
            strLine, strLine);
    fprintf(out, "%s\n \tThe Sample Commands are given as follows", strLine);
    fprintf(out, "%s\n For Creating Directory : ", strLine);
    fprintf(out, "%s\n https: //" ZEK_SAMPLE_ADDRESS "/QovAmp/cgi-bin/SonveyZekSupport?createdir=1\n",
            strLine);
    fprintf(out,
            "%s\n For Exporting:\n https://" ZEK_SAMPLE_ADDRESS
            "/QovAmp/cgi-bin/SonveyZekSupport?cmd=" ZEK_SAMPLE_SESSION
            ",/var/qx/cplcfg/" ZEK_SAMPLE_SESSION "/test.tar,export,Sonvey \n ",
            strLine);
    fprintf(out,
            "%s\n For importing:%s\n https://" ZEK_SAMPLE_ADDRESS
            "/QovAmp/cgi-bin/SonveyZekSupport?cmd=" ZEK_SAMPLE_SESSION
            ",/var/qx/cplcfg/" ZEK_SAMPLE_SESSION "/test1.tar,import,Sonvey \n  ",
            strLine, strLine);
    fprintf(out,
            "%s\n For Cleaning the Directory:%s \n https://" ZEK_SAMPLE_ADDRESS
            "/QovAmp/cgi-bin/SonveyZekSupport?cleanup=" ZEK_SAMPLE_SESSION " \n\n",
            strLine, strLine);
}

int ParseCommand(int argc, char* argv[])
{
    if (argc != 3 || argv == nullptr || argv[0] == nullptr || argv[1] == nullptr ||
        argv[2] == nullptr) {
        PrintUsage();
        return ZEK_FAILURE;
    }
    Operation operation;
    // strcasecmp ignores letter case, so "Export", "EXPORT" and "export" all pick OP_Export.
    if (strcasecmp(argv[1], "EXPORT") == 0) {
        operation = OP_Export;
    } else if (strcasecmp(argv[1], "IMPORT") == 0) {
        operation = OP_Import;
    } else {
        PrintUsage();
        return ZEK_FAILURE;
    }
    // Any object word other than "Sonvey" (in any case) is not an error here; it selects the
    // Unknown row, whose handlers print the refusal.
    const ObjClass objClass = strcasecmp(argv[2], "Sonvey") == 0 ? OC_Music : OC_Unknown;
    // A longer name would have tar act on another file than the one named.
    if (!StringCopy(szFileName, argv[0], sizeof szFileName)) {
        fprintf(pOutputStream,
                " <p> Zeksupport Error : File name \"%s\" is too long. Must be less than %d "
                "characters",
                OutsideText(argv[0]).c_str(), static_cast<int>(sizeof szFileName));
        return ZEK_FAILURE;
    }
    if (bCGIApp) {
        printf("<p>Import/Export filename: \"%s\" <p> \n", OutsideText(szFileName).c_str());
    }
    // The handler gets the words from the object word on, and the archive name reaches it through
    // szFileName.
    return FunctionTable[objClass][operation](2, argv + 2);
}

int ExportUnknownThing(int, char*[])
{
    fprintf(pOutputStream, "\n Operation Not Supported");
    return ZEK_FAILURE;
}

int ImportUnknownThing(int, char*[])
{
    fprintf(pOutputStream, "\n No Such Import Operation ");
    return ZEK_NO_SUCH_IMPORT;
}
