# window program
