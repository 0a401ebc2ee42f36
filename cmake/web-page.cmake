# Lays out the browser's page from web/'s sources and the built module:
#   OUTPUT/corvane.html  one file, the style, the script and the worker in it
#   OUTPUT/site/         the same page as files for a web server
# cmake -DSOURCE=web -DMODULE=corvane-module.js -DOUTPUT=DIR -P web-page.cmake
foreach(name SOURCE MODULE OUTPUT)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "web-page.cmake needs -D${name}=")
  endif()
endforeach()
file(READ ${SOURCE}/page.html html)
file(READ ${SOURCE}/page.css css)
file(READ ${SOURCE}/page.js script)
file(READ ${MODULE} module)
file(READ ${SOURCE}/worker.js worker)
set(worker "${module}\n${worker}")
# Inlined text ends its element at the first "</": none may hold one.
foreach(part css script worker)
  string(FIND "${${part}}" "</" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the page's ${part} holds \"</\" at ${at}, which would end its element")
  endif()
endforeach()

set(single "${html}")
string(REPLACE "<!-- style -->" "<style>\n${css}</style>" single "${single}")
string(REPLACE "<!-- worker -->"
  "<script type=\"text/plain\" id=\"corvane-worker\">\n${worker}</script>" single "${single}")
string(REPLACE "<!-- script -->" "<script>\n${script}</script>" single "${single}")
file(WRITE ${OUTPUT}/corvane.html "${single}")

set(site "${html}")
string(REPLACE "<!-- style -->" "<link rel=\"stylesheet\" href=\"corvane.css\">" site "${site}")
string(REPLACE "<!-- worker -->" "" site "${site}")
string(REPLACE "<!-- script -->" "<script src=\"corvane.js\"></script>" site "${site}")
file(WRITE ${OUTPUT}/site/index.html "${site}")
file(WRITE ${OUTPUT}/site/corvane.css "${css}")
file(WRITE ${OUTPUT}/site/corvane.js "${script}")
file(WRITE ${OUTPUT}/site/corvane-worker.js "${worker}")
